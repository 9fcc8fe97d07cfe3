"""A load keeps the index of each long list from one file to the next.

Code that runs between two files (here the reader, as a caller may bind
the module's `yaml` to their own) can change the list or its items.
The next file's merge must see every such change as the rules see it: the
tree and the user code run are those of the model (tests/merge_model.py)
loading the same files with the same changes.
"""

import gc
import sys
import types

import pytest
from ruamel.yaml import YAML
from ruamel.yaml.comments import CommentedMap, CommentedSeq
from ruamel.yaml.scalarstring import DoubleQuotedScalarString

import merge_model
import tolvek_yaml
from test_differential import describe

CALLS = []  # the user code run, in order


class NoisyQuoted(DoubleQuotedScalarString):
    """A quoted string whose == is the user's."""

    __slots__ = ()

    def __eq__(self, other):
        CALLS.append(("eq", str(self), str(other)))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class CountingSeq(CommentedSeq):
    """A list whose == is the user's: the scan compares a scalar with it."""

    __slots__ = ()
    __hash__ = None

    def __eq__(self, other):
        CALLS.append(("seq-eq", str(other)))
        return list.__eq__(self, other)


class CountingMap(CommentedMap):
    def __contains__(self, key):
        CALLS.append(("in", self.get("name"), key))
        return super().__contains__(key)


def users(numbers, extra=lambda i: []):
    lines = ["users:"]
    for i in numbers:
        name = f'"u{i}"' if i % 7 == 0 else f"u{i}"
        lines += [f"- name: {name}", f"  uid: {1000 + i}", '  shell: "/bin/sh"']
        lines += [f"  {line}" for line in extra(i)]
    return "\n".join(lines) + "\n"


# The list grows over three files; the fourth names items that the changes
# made before it are about.
FILES = [
    users(range(40), extra=lambda i: ["groups: [a, b]"] if i % 5 == 0 else []),
    users(range(40, 60)),
    users(range(60, 80)),
    "\n".join([
        "users:",
        "- {name: zz}",
        '- {uid: 5555, name: u3, shell: "/bin/sh"}',
        "- {team: t, name: u11}",
        "- {name: u9b, uid: 1009}",
        "- {name: u4x}",
        "- {name: front}",
        "- {name: u20}",
        '- {name: new, shell: "/bin/sh"}',
        "- {name: u0, groups: [c]}",
        "- {name: u15, groups: x}",
        "- {name: u10, shell: /bin/sh}",
        "- {name: moved}",
        "- u81",
    ]) + "\n",
]


def renamed(items):
    items[8]["name"] = "zz"


def key_removed(items):
    del items[3]["uid"]


def key_added(items):
    items[11]["team"] = "t"


def renamed_by_dict_setitem(items):
    dict.__setitem__(items[9], "name", "u9b")


def replaced(items):
    items[4] = CommentedMap(name="u4x", uid=1)


def inserted(items):
    items.insert(0, CommentedMap(name="front"))


def removed(items):
    del items[2]


def appended_by_hand(items):
    items.append(CommentedMap(name="zz"))


def emptied(items):
    del items[:]


def noisy_value_by_class(items):
    # No store into the item: its version tag stays, the value's == does not.
    items[12]["shell"].__class__ = NoisyQuoted


def noisy_name_by_class(items):
    # a value the index has filed its items by
    items[14]["name"].__class__ = NoisyQuoted


class Renamer:
    def __init__(self, items):
        self.items = items

    def __del__(self):
        self.items[20]["name"] = "moved"


def renames_when_released(items):
    # The quoted shell goes when the last file restates it plainly (the
    # reader keeps the quoting in a new string), and renames another item
    # in the middle of that file's merge.
    items[10]["shell"]._yaml_anchor = Renamer(items)


def noisy_item_by_class(items):
    items[13].__class__ = CountingMap


def noisy_container_by_class(items):
    # a value the scan compares only with a scalar under the same key
    items[5]["groups"].__class__ = CountingSeq


def noisy_nested(items):
    items[0]["groups"].append(NoisyQuoted("a"))


def noisy_scalar_item(items):
    items.append(NoisyQuoted("u81"))


CHANGES = [renamed, key_removed, key_added, renamed_by_dict_setitem, replaced, inserted, removed,
           appended_by_hand, emptied, noisy_value_by_class, noisy_name_by_class,
           renames_when_released, noisy_item_by_class, noisy_container_by_class, noisy_nested,
           noisy_scalar_item]


def read(text):
    reader = YAML()
    reader.preserve_quotes = True
    return reader.load(text)


def model_load(change, at):
    result = {}
    for number, text in enumerate(FILES):
        if number == at:
            change(result["users"])
        merge_model.merge_dict(read(text), result)
    return result


@pytest.fixture
def tree(tmp_path):
    for number, text in enumerate(FILES):
        (tmp_path / f"f{number}.yaml").write_text(text)
    return sorted(str(path) for path in tmp_path.iterdir())


def module_load(paths, monkeypatch, change, at):
    # The first file's list becomes the result's, so the reader can reach it.
    documents = []

    class Reader(YAML):
        def load(self, stream):
            if len(documents) == at:
                change(documents[0]["users"])
            documents.append(super().load(stream))
            return documents[-1]

    monkeypatch.setattr(tolvek_yaml, "yaml", types.SimpleNamespace(YAML=Reader))
    return tolvek_yaml.load_yaml_files(paths)


@pytest.mark.parametrize("at", [2, 3], ids=["before_the_third", "before_the_last"])
@pytest.mark.parametrize("change", CHANGES)
def test_changes_between_two_files_are_seen(tree, monkeypatch, change, at):
    CALLS.clear()
    expected = describe(model_load(change, at), {}, {})
    model_calls = list(CALLS)
    CALLS.clear()
    got = describe(module_load(tree, monkeypatch, change, at), {}, {})
    assert got == expected
    assert CALLS == model_calls


def test_the_index_is_kept_while_the_load_runs_and_let_go_after(tree, monkeypatch):
    documents, held = [], []

    class Reader(YAML):
        def load(self, stream):
            if documents:
                held.append(sys.getrefcount(documents[0]["users"]))
            documents.append(super().load(stream))
            return documents[-1]

    monkeypatch.setattr(tolvek_yaml, "yaml", types.SimpleNamespace(YAML=Reader))
    result = tolvek_yaml.load_yaml_files(tree)
    del documents[:]
    gc.collect()
    after = sys.getrefcount(result["users"])
    # Once a file has merged into it, the load's index holds the list too;
    # the first document held it before the result did.
    assert held[1:] == [held[0] + 1] * (len(held) - 1)
    assert after == held[0] - 1


class Clearing:
    """An attribute name of the user's that claims to be `items` and, asked,
    empties the list."""

    def __init__(self, items):
        self.items = items

    def __hash__(self):
        return hash("items")

    def __eq__(self, other):
        del self.items[:]
        return False


def test_attributes_that_empty_the_list_when_compared(tree, monkeypatch):
    # Before the checks read attributes key by key, this crashed the
    # interpreter: the list was emptied in the middle of a check.
    documents = []

    class Reader(YAML):
        def load(self, stream):
            if len(documents) == 2:
                item = documents[0]["users"][0]
                for i in range(9):
                    item.__dict__[f"a{i}"] = i
                item.__dict__[Clearing(documents[0]["users"])] = 1
            documents.append(super().load(stream))
            return documents[-1]

    monkeypatch.setattr(tolvek_yaml, "yaml", types.SimpleNamespace(YAML=Reader))
    assert isinstance(tolvek_yaml.load_yaml_files(tree)["users"], list)


def test_the_collector_runs_again_when_a_batch_fails_inside_a_load(tree, monkeypatch):
    # A merge_dict of the user's, merging into an item, runs a merge of its
    # own that fails on the recursion limit at every depth in turn, and
    # swallows the error: the load's batch is still running meanwhile.
    real = tolvek_yaml.merge_dict
    enabled = []

    def nested(depth, call):
        return call() if depth == 0 else nested(depth - 1, call)

    def merge_dict(source, destination, *rest):
        if not enabled and "name" in destination:
            limit = sys.getrecursionlimit()
            for depth in range(200):
                source_list = {"l": [{"name": f"m{i}"} for i in range(40)]}
                target = {"l": [{"name": f"n{i}", "v": i} for i in range(40)]}
                try:
                    sys.setrecursionlimit(120)
                    nested(depth, lambda: real(source_list, target, True))
                except RecursionError:
                    enabled.append(gc.isenabled())
                finally:
                    sys.setrecursionlimit(limit)
        return real(source, destination, *rest)

    monkeypatch.setattr(tolvek_yaml, "merge_dict", merge_dict)
    tolvek_yaml.load_yaml_files(tree)
    assert enabled and all(enabled)
