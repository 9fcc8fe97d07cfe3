"""The merge on the reader's own types where they stop behaving like the
built-in ones: methods replaced on the reader's classes after import, a
user subclass with its own ==, scalars whose release runs code, mappings
reached from two lists, an order kept apart from the dict's storage.

Each case merges documents read from text with the module and with the
model (tests/merge_model.py), each side from its own fresh parse, with item
merging True, 1 and False, and requires the same exceptions and the same
trees, as test_differential.py compares them.  The cases run in one child
interpreter, one after another: a fault of the module there fails the
case it happened in, and the cases after it, without losing the worker.
"""

import json
import os
import subprocess
import sys
import weakref
from contextlib import ExitStack, contextmanager

import pytest
from ruamel.yaml.comments import CommentedMap, CommentedSeq
from ruamel.yaml.scalarfloat import ScalarFloat
from ruamel.yaml.scalarstring import ScalarString

import merge_model
import tolvek_yaml
from test_differential import describe, origins, outcome, read_texts

TESTS = os.path.dirname(os.path.abspath(__file__))
FLAGS = [True, 1, False]


def service_lines(names, port=lambda i: i % 3, host=lambda i: '"h"' if i % 4 else "h", extra=None):
    lines = []
    for i in names:
        lines += [f"- name: s{i}", f"  port: {port(i)}", f"  host: {host(i)}"]
        if extra:
            lines += [f"  {line}" for line in extra(i)]
    return lines


def text(*lines):
    return "\n".join(lines) + "\n"


# Long enough that any shortcut for finding equivalent items is worth
# taking: 32 items, then 34 naming them again in reverse order (with nested
# values to merge) and two new ones, and a few scalars.
DESTINATION = text("srv:", *service_lines(range(32)), "- 1", '- "x"')
SOURCE = text("srv:", *service_lines(range(33, -1, -1), extra=lambda i: [f"opts: {{level: {i}}}",
                                                                      f"tags: [t{i % 5}, \"q\"]"]),
              "- 1.0", "- x", "- 2024-01-02")
# Some of the destination's items again, their scalar values written
# plainly: merged in, they replace the quoted ones.
RESTATED = text("srv:", *service_lines(range(12), host=lambda i: "h"))
TEXTS = [DESTINATION, SOURCE, RESTATED]


@contextmanager
def replaced(kind, name, make):
    """kind.name replaced by make(original) while the block runs."""
    own = name in kind.__dict__
    original = getattr(kind, name)
    setattr(kind, name, make(original))
    try:
        yield
    finally:
        if own:
            setattr(kind, name, original)
        else:
            delattr(kind, name)


# ---- the cases -------------------------------------------------------------------
#
# A case: the texts, what to do with each side's documents before the merge
# (prepare), the classes' methods to replace while it merges (patches),
# and whether objects are named by their origin (naming keeps them alive,
# and some cases are about their release).

class Case:
    def __init__(self, texts=TEXTS, prepare=lambda documents, seen: None, patches=(), track=True):
        self.texts, self.prepare, self.patches, self.track = texts, prepare, patches, track


def hiding(key):
    return lambda original: lambda self, k: k != key and original(self, k)


def port_as_text(original):
    def lookup(self, key):
        value = original(self, key)
        return str(value) if key == "port" else value
    return lookup


def reversed_items(original):
    return lambda self: list(reversed(list(original(self))))


def without(key):
    return lambda original: lambda self: [(k, v) for k, v in original(self) if k != key]


def noting(seen, label):
    """A replacement that notes its arguments in seen (those the sides see
    alike) before it calls the original."""
    def make(original):
        def note(self, *args):
            seen.append((label, *(repr(arg) for arg in args if not isinstance(arg, (dict, list)))))
            return original(self, *args)
        return note
    return make


class Named(CommentedMap):
    """A user's subclass of the reader's mapping: equal when the names are."""

    def __eq__(self, other):
        return isinstance(other, dict) and self.get("name") == other.get("name")

    __hash__ = None


def as_named(documents, seen):
    for document in documents:
        for item in document["srv"]:
            if isinstance(item, CommentedMap):
                item.__class__ = Named


def watched_float(documents, seen):
    """A port of the destination held as a ScalarFloat with a weak
    reference whose callback moves the list's last item to the front: the
    item that restates it releases it in the middle of the list's merge."""
    items = documents[0]["srv"]
    port = items[7]["port"]
    assert isinstance(port, ScalarFloat)
    port.watcher = weakref.ref(port, lambda ref: items.insert(0, items.pop()))


class Mover:
    def __init__(self, target):
        self.target = target

    def __del__(self):
        self.target.insert(0, self.target.pop())


def carrying_string(documents, seen):
    """The reader's quoted strings take no weak references; a finaliser
    rides in the slot of the string's anchor instead, and the item that
    restates the host plainly releases it."""
    items = documents[0]["srv"]
    host = items[5]["host"]
    assert isinstance(host, ScalarString)
    host._yaml_anchor = Mover(items)


class Forgetter:
    def __init__(self, mapping):
        self.mapping = mapping

    def __del__(self):
        self.mapping._ok = set()


def forgetting_string(documents, seen):
    """A finaliser, riding on a quoted host that a quoted one replaces,
    gives the item a new set of own keys while the store is under way: the
    reader adds the key to the set it finds after the store."""
    item = documents[0]["srv"][5]
    assert isinstance(item["host"], ScalarString)
    item["host"]._yaml_anchor = Forgetter(item)


def moved_to_end(documents, seen):
    """Items whose order is no longer their storage order: opts, new to
    the destination's items, now after tags."""
    for document in documents:
        for item in document["srv"][::3]:
            if isinstance(item, CommentedMap):
                item.move_to_end("opts" if "opts" in item else "name")


SEEN = []  # the notes of the case that is running

CASES = {
    "map-contains-hides-a-key": Case(patches=[(CommentedMap, "__contains__", hiding("port"))]),
    "map-getitem-reads-ports-as-text": Case(patches=[(CommentedMap, "__getitem__", port_as_text)]),
    "map-items-reversed": Case(patches=[(CommentedMap, "items", reversed_items)]),
    "map-items-without-name": Case(patches=[(CommentedMap, "items", without("name"))]),
    "map-writes-noted": Case(patches=[(CommentedMap, "__setitem__", noting(SEEN, "set")),
                                      (CommentedMap, "setdefault", noting(SEEN, "setdefault"))]),
    "seq-contains-and-insert-noted": Case(patches=[(CommentedSeq, "__contains__", noting(SEEN, "in")),
                                                   (CommentedSeq, "insert", noting(SEEN, "insert"))]),
    "seq-contains-hides-scalars": Case(patches=[(CommentedSeq, "__contains__",
                                                 lambda original: lambda self, value: isinstance(value, dict)
                                                 and original(self, value))]),
    "subclass-with-own-eq": Case(prepare=as_named),
    "float-with-weakref-callback": Case(
        texts=[DESTINATION.replace("port: 1\n", "port: 1.0\n"), SOURCE, RESTATED], prepare=watched_float,
        track=False),
    "quoted-string-carrying-a-finaliser": Case(prepare=carrying_string, track=False),
    "released-value-forgets-own-keys": Case(texts=[DESTINATION, SOURCE], prepare=forgetting_string,
                                            track=False),
    "mapping-shared-by-two-lists": Case(texts=[
        text("srv:", "- &a", "  name: s3", "  port: 0", *service_lines(range(4, 32)),
             "alt: [*a, {name: s9, port: 0}, *a]", "opts: *a"),
        SOURCE,  # merges into the item in srv
        text("alt:", *service_lines([3, 9], port=lambda i: 0 if i == 3 else 0.0,  # and in alt
                                    extra=lambda i: ["tags: [z]"])),
        RESTATED]),
    "moved-to-end": Case(prepare=moved_to_end),
}


def check(name):
    """Runs the case on both sides with each flag; raises AssertionError
    naming the first difference."""
    case = CASES[name]
    for merge_list_items in FLAGS:
        results = []
        for side in (tolvek_yaml, merge_model):
            documents, _ = read_texts(case.texts)
            destination = {}
            SEEN.clear()
            case.prepare(documents, SEEN)
            names = origins((documents, destination)) if case.track else {}
            error = None
            with ExitStack() as patches:
                for kind, method, make in case.patches:
                    patches.enter_context(replaced(kind, method, make))
                try:
                    for document in documents:
                        side.merge_dict(document, destination, merge_list_items)
                except Exception as exc:  # noqa: BLE001  (compared between the sides)
                    error = exc
            state = describe((documents, destination), names, {})
            results.append((outcome(error), state, list(SEEN)))
            del documents, destination, names, state
        module, model = results
        assert module[0] == model[0], f"{name}, {merge_list_items!r}: exceptions {module[0]} != {model[0]}"
        assert module[2] == model[2], \
            f"{name}, {merge_list_items!r}: calls differ {first_difference(module[2], model[2])}"
        assert module[1] == model[1], \
            f"{name}, {merge_list_items!r}: trees differ {first_difference(module[1], model[1])}"


def first_difference(module, model, path=()):
    """Where two descriptions first differ, and what each side has there."""
    if isinstance(module, (tuple, list)) and isinstance(model, (tuple, list)) and len(module) == len(model):
        for position, (ours, theirs) in enumerate(zip(module, model)):
            if ours != theirs:
                return first_difference(ours, theirs, (*path, position))
    return f"at {path}: module {module!r:.300}, model {model!r:.300}"


def check_all():
    """Runs every case, one line each on standard output: "start NAME",
    then "ok NAME" or "failed NAME MESSAGE"."""
    for name in CASES:
        print("start", name, flush=True)
        try:
            check(name)
        except AssertionError as error:
            print("failed", name, json.dumps(str(error)), flush=True)
        else:
            print("ok", name, flush=True)


@pytest.fixture(scope="module")
def child_report(tmp_path_factory):
    """The cases run once, in one child interpreter (one start-up for
    all)."""
    folder = tmp_path_factory.mktemp("reader-types")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [TESTS] + [os.path.abspath(entry) for entry in env.get("PYTHONPATH", "").split(os.pathsep) if entry])
    env["TOLVEK_OUTPUT_BASE_DIR"] = str(folder / "out")
    done = subprocess.run([sys.executable, "-c", "import test_reader_types; test_reader_types.check_all()"],
                          env=env, cwd=folder, capture_output=True, text=True, timeout=300)
    report = ChildReport(f"exit status {done.returncode}\n{done.stderr[-3000:]}")
    for line in done.stdout.splitlines():
        status, name, *message = line.split(" ", 2)
        report[name] = (status, json.loads(message[0]) if message else None)
    return report


class ChildReport(dict):
    """{name: (status, message)}, and the child's exit status and standard
    error; shown short in a failing test's arguments."""

    def __init__(self, errors):
        super().__init__()
        self.errors = errors

    def __repr__(self):
        return f"<report of {len(self)} cases>"


@pytest.mark.parametrize("name", CASES)
def test_reader_types_made_hostile_merge_as_the_model_does(child_report, name):
    assert name in child_report, f"not reached: {child_report.errors}"
    status, message = child_report[name]
    assert status != "start", f"the child ended in this case: {child_report.errors}"
    assert status == "ok", message
