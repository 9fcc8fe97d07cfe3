"""Allocation failures, one at a time, under a debug interpreter: each
allocation the module makes during a merge and during a load fails in
turn, and every time the call either raises MemoryError or succeeds with
the result of an undisturbed call, the interpreter survives, and no
reference is lost.

A sweep runs in a child process (this file run as a script), so that a
crash shows as a signal with the failure point that caused it.  Only the
module's own code is failed: the collaborators it calls during a load
(the reader, the files, `os`, the logger) run with the failures off.
Under a failing allocation the interpreter itself trips over its own
assertions in places (frame creation, `os.stat`, a dict's item iterator),
which says nothing of this module.  The stretches of the module's code
between two such calls are numbered; failure point (k, n) fails the n-th
allocation of stretch k, and a stretch is done when its n-th allocation
is never asked for.  The reader's containers are merged as they are: the
module reads them without running the reader's code."""

import builtins
import gc
import json
import os
import sys
import types

import pytest

try:
    import _testcapi
except ImportError:
    _testcapi = None

pytestmark = [
    pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter"),
    pytest.mark.skipif(
        _testcapi is None or not hasattr(_testcapi, "set_nomemory"),
        reason="needs _testcapi.set_nomemory (Debian: libpython3.X-dbg)",
    ),
]

# A stretch that asks for more allocations than this is taken as a sweep
# that lost track of its failure point.
MAX_POINTS_PER_STRETCH = 20000


class Sweep:
    """Arms the failure point (stretch, n) and notes whether it was reached.
    `depth` counts the calls into someone else's code the module is in."""

    def __init__(self):
        self.target = (-1, 0)
        self.depth = 1
        self.stretch = -1
        self.armed = False
        self.ran_out = False
        self.persistent = False  # every allocation from the n-th on fails

    def start(self, stretch, n):
        self.target = (stretch, n)
        self.stretch = -1
        self.ran_out = False

    def enter(self):
        """The module's own code runs from here on."""
        self.depth -= 1
        if self.depth == 0:
            self.stretch += 1
            if self.stretch == self.target[0]:
                self.armed = True
                _testcapi.set_nomemory(self.target[1], 0 if self.persistent else self.target[1] + 1)

    def leave(self):
        """Someone else's code runs from here on.  A probe allocation fails
        when the armed one is exactly the next: the stretch ended before it."""
        if self.armed:
            try:
                bytearray(64)
            except MemoryError:
                self.ran_out = True
            _testcapi.remove_mem_hooks()
            self.armed = False
        self.depth += 1


SWEEP = Sweep()


def outside(function):
    """`function`, called by the module, run with the failures off."""

    def call(*args, **kwargs):
        SWEEP.leave()
        try:
            return function(*args, **kwargs)
        finally:
            SWEEP.enter()

    return call


def inside(function):
    """The module's own `function`, called by a collaborator."""

    def call(*args, **kwargs):
        SWEEP.enter()
        try:
            return function(*args, **kwargs)
        finally:
            SWEEP.leave()

    return call


# ---- the operations -------------------------------------------------------------
#
# Each makes fresh arguments (outside the sweep), calls the module once
# (inside it) and returns what the call produced, to be compared with an
# undisturbed call.


def merge_trees():
    # 16 mapping items into 16: the list index serves the batch
    # (count * (size + count / 2) > 8 * (size + count)).
    source = {
        "service": {"name": "api", "port": 8080, "tls": {"on": True, "ciphers": ["a", "b"]}},
        "hosts": [{"name": f"h{i}", "zone": i % 3, "tags": ["x"], "extra": {"i": i}} for i in range(0, 32, 2)],
        "plain": [1, 2.5, "three", None, [4]],
        "empty": {},
        "replace": {"now": "a mapping"},
        "scalar": "new",
    }
    destination = {
        "service": {"name": "api", "tls": {"on": False}, "debug": None},
        "hosts": [{"name": f"h{i}", "zone": i % 3} for i in range(16)],
        "plain": [2, "three", [4]],
        "replace": None,
        "scalar": "old",
        "kept": {"deep": {"deeper": [1]}},
    }
    return source, destination


class Mapping(dict):
    # Its own items(), as the reader's mapping has.  The interpreter's
    # iterator over a dict's items, failing to allocate its first pair,
    # releases itself before the collector tracks it, and aborts a debug
    # build: a list of the pairs keeps that out of the sweep.
    @outside
    def items(self):
        return list(dict.items(self))


class Sequence(list):
    pass


def merge_dict_op(ty):
    source, destination = merge_trees()
    # subtypes go the generic way, by their own methods
    sub_source = Mapping(
        a=Mapping(b=1, seq=Sequence([1, Mapping(name="x", v=1)])),
        seq=Sequence([Mapping(name="x", v=2), 2, Sequence([3])]),
    )
    sub_destination = Mapping(a=Mapping(seq=Sequence([Mapping(name="x", w=1)])), seq=Sequence([2]))
    SWEEP.enter()
    try:
        ty.merge_dict(source, destination)
        ty.merge_dict(sub_source, sub_destination)
        ty.merge_dict({"seq": [Mapping(name="x"), 2, 4], "new": {"k": None}}, sub_destination, False)
    finally:
        SWEEP.leave()
    return destination, sub_destination


READER_TEXTS = (
    "service:\n  name: api\n  tls: {on: true, 'quoted': \"x\"}\n"
    "hosts:\n  - {name: a, port: 1, tags: [x]}\n  - {name: b, port: 2}\n  - plain\n",
    "service: {name: api, debug: false}\nhosts: [{name: b, zone: 2}, {name: c}, plain]\nlist: [1.5, 2]\n",
)


def merge_reader_trees_op(ty, reader):
    """merge_dict of the reader's own types, as a load merges them."""
    source, destination = (reader.load(text) for text in READER_TEXTS)
    SWEEP.enter()
    try:
        ty.merge_dict(source, destination)
    finally:
        SWEEP.leave()
    return plain(destination)


def merge_list_item_op(ty):
    destination = [{"name": "a", "port": 1}, 7, {"name": "b", "port": 2, "opts": {"x": [1]}}, "s"]
    SWEEP.enter()
    try:
        ty.merge_list_item({"name": "b", "opts": {"y": 2}, "new": [3]}, destination)
        ty.merge_list_item({"name": "c"}, destination)
        ty.merge_list_item(8, destination)
        ty.merge_list_item("s", destination)
        ty.merge_list_item(destination=destination, source_item={"name": "a"}, merge_list_items=False)
    finally:
        SWEEP.leave()
    return destination


class File:
    """An opened file whose methods run with the failures off."""

    def __init__(self, real):
        self.real = real

    @outside
    def __enter__(self):
        self.real.__enter__()
        return self

    @outside
    def __exit__(self, *exc_info):
        return self.real.__exit__(*exc_info)

    @outside
    def read(self):
        return self.real.read()

    def __getattr__(self, name):  # the log sink's file, opened at import
        return getattr(self.real, name)


class Reader:
    """The reader made by `yaml.YAML()`, its work done with the failures
    off, except the tag classes' own constructors, which are the module's."""

    def __init__(self, yaml_module):
        self.real = yaml_module.YAML()

    @outside
    def register_class(self, cls):
        self.real.register_class(cls)
        self.real.constructor.add_constructor(cls.yaml_tag, inside(cls.from_yaml))
        return cls

    @outside
    def load(self, text):
        self.real.preserve_quotes = self.preserve_quotes
        return self.real.load(text)


def load_op(ty, paths, messages):
    del messages[:]
    paths = list(paths)
    SWEEP.enter()
    try:
        return ty.load_yaml_files(paths)
    finally:
        SWEEP.leave()


def collaborators(ty, messages):
    """The module's collaborators, each call of them run with the failures
    off: bound in the module namespace, where the loader looks them up."""
    real_yaml = ty.yaml
    ty.os = types.SimpleNamespace(
        path=types.SimpleNamespace(isfile=outside(os.path.isfile), sep=os.sep, join=os.path.join),
        walk=outside(lambda path: iter(list(os.walk(path)))),
        getenv=outside(os.getenv),
    )
    ty.yaml = types.SimpleNamespace(YAML=outside(lambda: Reader(real_yaml)))
    ty.logger = types.SimpleNamespace(warning=outside(messages.append))


# ---- the test ----------------------------------------------------------------------


@pytest.fixture
def folder(tmp_path):
    """A configuration folder: a file named directly, files found by the
    walk (one of them in a subfolder, one not YAML), an `!env` tag."""
    conf = tmp_path / "conf"
    (conf / "sub").mkdir(parents=True)
    (conf / "named.yaml").write_text(
        "service:\n  name: api\n  home: !env TOLVEK_NOMEMORY_VALUE\n"
        "hosts:\n  - {name: a, port: 1}\n  - {name: b, port: 2}\n"
    )
    (conf / "sub" / "b.yml").write_text(
        "service: {port: 80}\nhosts: [{name: b, zone: 2}, {name: c}]\nlist: [1, two]\n"
    )
    (conf / "c.yaml").write_text("extra: !env TOLVEK_NOMEMORY_VALUE\nservice: {tls: {on: true}}\n")
    (conf / "notes.txt").write_text("not yaml\n")
    return conf


@pytest.mark.parametrize(
    "operation", ["merge_dict", "merge_list_item", "merge_reader_trees", "load_yaml_files"]
)
def test_every_allocation_failure_survived(operation, folder, run_child):
    child = run_child(
        "-W",
        "ignore",
        "-X",
        "faulthandler",
        os.path.abspath(__file__),
        operation,
        str(folder),
        env={"TOLVEK_NOMEMORY_VALUE": "from the environment"},
    )
    lines = child.stdout.splitlines()
    last = lines[-1] if lines else ""
    assert last.startswith("report "), (
        f"the child ended with status {child.returncode}, last "
        f"{last!r}:\n{child.stderr[-3000:]}"
    )
    report = json.loads(last[len("report ") :])
    assert report["one"], "no failure point reached"
    points = report["one"] + report["every"]
    wrong = [
        (stretch, n, outcome)
        for stretch, n, outcome, _ in points
        if outcome.split(",")[0] not in ("ok", "MemoryError")
    ]
    assert not wrong, wrong
    # a reference lost at a point loses it on every pass
    leaks = [(stretch, n, refs) for stretch, n, _, refs in points if min(refs) > 0]
    assert not leaks, leaks


# ---- the child ---------------------------------------------------------------------


def plain(obj):
    """The reader's containers as plain ones, for comparing."""
    if isinstance(obj, dict):
        return {key: plain(value) for key, value in obj.items()}
    if isinstance(obj, list):
        return [plain(item) for item in obj]
    return obj


def child(operation, folder):
    # the loader opens files with the built-in open as it was at import
    real_open = builtins.open
    builtins.open = outside(lambda *args, **kwargs: File(real_open(*args, **kwargs)))
    try:
        import tolvek_yaml as ty
    finally:
        builtins.open = real_open
    from ruamel.yaml import YAML

    messages = []
    if operation == "merge_reader_trees":
        reader = YAML()
        reader.preserve_quotes = True
        run = lambda: merge_reader_trees_op(ty, reader)  # noqa: E731
    elif operation == "load_yaml_files":
        collaborators(ty, messages)
        paths = [os.path.join(folder, "named.yaml"), folder]
        run = lambda: plain(load_op(ty, paths, messages))  # noqa: E731
    else:
        run = {"merge_dict": merge_dict_op, "merge_list_item": merge_list_item_op}[operation]
        run = (lambda op: lambda: op(ty))(run)

    expected = run()
    assert not messages, messages
    for _ in range(3):
        assert run() == expected

    def attempt():
        """The outcome of one call with the armed failure point."""
        try:
            got = run()
        except MemoryError:
            return "MemoryError"
        except Exception as error:  # noqa: BLE001  (reported whole)
            return f"{type(error).__name__}: {error}"
        try:
            if got == expected:
                return "ok"
            # a walked file that failed is logged and passed over
            return "ok, file passed over" if messages else f"wrong result: {got!r}"
        finally:
            del messages[:]

    def measure(stretch, n):
        """The outcome with failure point (stretch, n) armed, and how many
        references the call left behind."""
        mode = "and every allocation after it" if SWEEP.persistent else "alone"
        print("failing", stretch, n, mode, flush=True)
        SWEEP.start(stretch, n)
        outcome = ""
        gc.collect()
        before = sys.gettotalrefcount()
        outcome = attempt()
        gc.collect()
        return outcome, sys.gettotalrefcount() - before

    def sweep():
        """One pass over every failure point: [(k, n, outcome, refs)]."""
        points = []
        stretch = 0
        while True:
            n = 0
            while True:
                assert n <= MAX_POINTS_PER_STRETCH, f"stretch {stretch} never ends"
                outcome, refs = measure(stretch, n)
                if SWEEP.stretch < stretch:
                    return points  # past the last stretch
                if SWEEP.ran_out:
                    break
                points.append((stretch, n, outcome, refs))
                n += 1
            stretch += 1

    # what is there now is no garbage: leave it out of every collection
    gc.freeze()
    # what measuring a call costs by itself
    baseline = max(measure(-1, 0)[1] for _ in range(5))
    def passes(at):
        """Two passes over the points `at`; the first fills whatever caches
        the failure paths fill: [(k, n, outcome, [refs, refs])]."""
        first = {(stretch, n): refs - baseline for stretch, n, _, refs in at()}
        return [
            (stretch, n, outcome, [first.get((stretch, n)), refs - baseline])
            for stretch, n, outcome, refs in at()
        ]

    one = passes(sweep)
    # The same points again, with every allocation after each failing too:
    # the error paths' own allocations fail.
    SWEEP.persistent = True
    every = passes(lambda: [(k, n, *measure(k, n)) for k, n, _, _ in one])
    print("report", json.dumps({"one": one, "every": every}), flush=True)


if __name__ == "__main__":
    child(*sys.argv[1:])
