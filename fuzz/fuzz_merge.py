#!/usr/bin/env python3
"""Fuzz target: merge_dict and merge_list_item against the plain-Python
model (tests/merge_model.py).

The input decodes into data trees: plain and the reader's containers and
scalars, user subclasses, NaN, values equal across types, sub-objects
reachable twice, batches of plain mapping items long enough for the list
index, and hostile objects whose ==, hash, finalizer or weak-reference
callback changes the trees or rebinds the namespace's merge functions.
Each side merges its own deep copy; the exceptions (type and message) and
the trees left behind must be the same.  Hostile objects act by counting
their own calls, and only while a merge runs, so both runs see the same
actions at the same steps.
"""

import copy
import datetime
import gc
import sys
import traceback
import weakref

from harness import SWITCH, main, model_coverage, record_known, report

import atheris

with model_coverage("merge_model", "known_model"):
    import known_model
    import merge_model

from ruamel.yaml.comments import CommentedMap, CommentedSeq
from ruamel.yaml.scalarbool import ScalarBoolean
from ruamel.yaml.scalarint import HexInt, ScalarInt
from ruamel.yaml.scalarstring import (
    DoubleQuotedScalarString,
    LiteralScalarString,
    PlainScalarString,
    SingleQuotedScalarString,
)

import tolvek_yaml
from test_differential import (
    GRUMPY,
    NAN,
    Caseless,
    Colliding,
    OffsetHash,
    Parity,
    Token,
    Unhashable,
    describe,
    origins,
    outcome,
    scalar_float,
    walk,
)

NAMES = ("merge_dict", "merge_list_item")
ORIGINALS = {side: {name: getattr(side, name) for name in NAMES}
             for side in (tolvek_yaml, merge_model, known_model)}
# Comparisons a merge makes on cyclic data go as deep as the limit allows.
sys.setrecursionlimit(300)


class Boom(Exception):
    pass


# ---- what hostile objects do ---------------------------------------------------

def side_namespace():
    return vars(SWITCH.side)


class Action:
    """One change to the trees or the namespace; `target` is a container of
    the inputs (deep-copied with them, so each run changes its own)."""

    def __init__(self, kind, target=None, payload=None):
        self.kind, self.target, self.payload = kind, target, payload

    def __repr__(self):
        return f"Action({self.kind})"

    def run(self):
        kind, target, payload = self.kind, self.target, self.payload
        if kind == "clear":
            target.clear()
        elif kind == "append":
            if isinstance(target, list):
                target.append(payload)
            else:
                target["name"] = payload
        elif kind == "insert":
            if isinstance(target, list):
                target.insert(0, payload)
            elif target:
                del target[next(iter(target))]
        elif kind == "pop" and target:
            if isinstance(target, list):
                target.pop()
            else:
                target.popitem()
        elif kind == "raise":
            raise Boom("boom")
        elif kind in ("wrap", "boom", "unbind", "swap"):
            rebind(payload, kind)


def rebind(name, how):
    namespace = side_namespace()
    real = ORIGINALS[SWITCH.side][name]
    if how == "wrap":
        def wrapper(*args, **keywords):
            return real(*args, **keywords)
        namespace[name] = wrapper
    elif how == "boom":
        def failing(*args, **keywords):
            raise Boom(f"{name} rebound")
        namespace[name] = failing
    elif how == "unbind":
        namespace.pop(name, None)
    else:
        namespace[name] = ORIGINALS[SWITCH.side][NAMES[1 - NAMES.index(name)]]


# No key of a namespace runs code of its own in a lookup here: whether a
# lookup meets such a key depends on the layout of each namespace's table,
# which differs between the module and the model.
def restore_namespaces():
    for side, functions in ORIGINALS.items():
        vars(side).update(functions)


class Trap:
    """A scalar or key: its == and hash count their calls while a merge
    runs, and the `at`-th call runs the action.  It hashes like
    `like`, and == answers `answer` (or compares `like` with the other side
    when answer is None)."""

    def __init__(self, like, answer, at, action):
        self.like, self.answer, self.at, self.action = like, answer, at, action
        self.calls = 0

    def tick(self):
        if SWITCH.armed:
            self.calls += 1
            if self.calls == self.at:
                self.action.run()

    def __eq__(self, other):
        self.tick()
        if self.answer is None:
            return self.like == other
        return self.answer

    def __hash__(self):
        self.tick()
        return hash(self.like)

    def __repr__(self):
        return f"Trap({self.like!r}, {self.answer!r}, {self.at}, {self.action!r})"

    def __deepcopy__(self, memo):
        # hashable before its action is copied: the action's target may
        # hold this very trap as a key
        twin = Trap(self.like, self.answer, self.at, None)
        memo[id(self)] = twin
        twin.action = copy.deepcopy(self.action, memo)
        return twin


class Fuse:
    """Runs its action when released during a merge."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        if SWITCH.armed:
            self.action.run()


class Carrier(str):
    """A plain-looking string carrying a Fuse."""


class Watched(float):
    """A float whose weak reference's callback runs an action when the float
    goes during a merge; a copy gets a reference of its own."""

    def __deepcopy__(self, memo):
        twin = Watched(float(self))
        memo[id(self)] = twin
        twin.action = copy.deepcopy(self.action, memo)
        action = twin.action
        twin.watcher = weakref.ref(twin, lambda ref: action.run() if SWITCH.armed else None)
        return twin


def watched(value, action):
    made = Watched(value)
    made.action = action
    made.watcher = weakref.ref(made, lambda ref: None)
    return made


class DictSub(dict):
    pass


class ListSub(list):
    pass


class TouchyDict(dict):
    """A dict subclass whose membership test and subscript count their calls
    while a merge runs; the `at`-th runs the action."""

    def tick(self):
        if SWITCH.armed:
            self.calls += 1
            if self.calls == self.at:
                self.action.run()

    def __contains__(self, key):
        self.tick()
        return dict.__contains__(self, key)

    def __getitem__(self, key):
        self.tick()
        return dict.__getitem__(self, key)


def shares_containers(root):
    """Whether some container is reachable along two ways from root."""
    seen = set()
    pending = [root]
    while pending:
        obj = pending.pop()
        if isinstance(obj, (dict, list, tuple)):
            if id(obj) in seen:
                return True
            seen.add(id(obj))
            pending += obj.values() if isinstance(obj, dict) else obj
    return False


def store(mapping, key, value):
    """mapping[key] = value, but the reader's mapping type copies its values
    and not its keys: both runs would share a key that counts its calls,
    and its action would change the inputs instead of the copies."""
    if isinstance(mapping, CommentedMap) and isinstance(key, Trap):
        key = key.like
    mapping[key] = value


# ---- decoding the input -----------------------------------------------------------

TEXTS = ["x", "y", "1", "h", "a", "s1"]
KEY_TEXTS = ["name", "port", "host", "tags", "srv", "k"]
QUOTED = [DoubleQuotedScalarString, SingleQuotedScalarString, PlainScalarString, LiteralScalarString]


class Decoder:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.objects = []
        self.containers = []
        self.budget = 600
        self.released = False  # finalizers or weak references among the inputs

    def int(self, low, high):
        return self.fdp.ConsumeIntInRange(low, high)

    def pick(self, choices):
        return choices[self.int(0, len(choices) - 1)]

    def note(self, obj):
        self.objects.append(obj)
        if isinstance(obj, (dict, list)):
            self.containers.append(obj)
        return obj

    # scalars
    def scalar(self):
        n = self.int(0, 19)
        text = self.pick(TEXTS)
        number = self.int(-1, 3)
        made = [
            lambda: text, lambda: number, lambda: self.pick(QUOTED)(text), lambda: 1.0,
            lambda: NAN, lambda: float("nan"), lambda: True, lambda: False, lambda: None,
            lambda: ScalarInt(number), lambda: HexInt(abs(number)), lambda: scalar_float(2.5),
            lambda: ScalarBoolean(number > 0), lambda: Parity(number), lambda: Caseless(text.upper()),
            lambda: OffsetHash(number), lambda: Token(abs(number)), lambda: Unhashable(number),
            lambda: GRUMPY, lambda: datetime.date(2024, 1, 1 + abs(number)),
        ][n]()
        return self.note(made)

    def key(self):
        n = self.int(0, 9)
        text = self.pick(KEY_TEXTS)
        if n < 5:
            return text
        return [lambda: DoubleQuotedScalarString(text), lambda: self.pick([1, 1.0, True]),
                lambda: Caseless(text.upper()), lambda: Colliding("alias"), lambda: self.trap()][n - 5]()

    def action(self):
        kind = self.pick(["clear", "append", "insert", "pop", "raise", "wrap", "boom",
                          "unbind", "swap"])
        if kind in ("wrap", "boom", "unbind", "swap"):
            return Action(kind, payload=self.pick(NAMES))
        # The interpreter's own ordered mapping (the reader's CommentedMap)
        # crashes when a key's hash changes it in the middle of its own
        # store: with the model as with the module, so none is a target.
        targets = [obj for obj in self.containers if not isinstance(obj, CommentedMap)]
        if kind == "raise" or not targets:
            return Action("raise")
        target = targets[self.int(0, len(targets) - 1)]
        payload = {"name": self.pick(TEXTS)} if self.int(0, 1) else self.pick(TEXTS)
        return Action(kind, target, payload)

    def trap(self):
        like = self.pick(KEY_TEXTS + TEXTS + [1])
        answer = self.pick([None, True, False, None])
        return self.note(Trap(like, answer, self.int(1, 6), self.action()))

    def outsider(self):
        """A value that acts when released."""
        self.released = True
        action = self.action()
        if action.kind == "raise":  # an error there is only printed
            action.kind = "clear" if action.target is not None else "wrap"
            action.payload = action.payload or NAMES[0]
        if self.int(0, 1):
            value = Carrier(self.pick(TEXTS))
            value.fuse = Fuse(action)
            return self.note(value)
        return self.note(watched(self.pick([2.0, 2.5]), action))

    # containers
    def mapping(self, depth):
        kind = self.int(0, 3)
        entries = [(self.key(), self.value(depth + 1)) for _ in range(self.int(0, 4))]
        if kind == 3:
            made = TouchyDict(entries)
            made.calls, made.at, made.action = 0, self.int(1, 6), self.action()
        else:
            made = [dict, CommentedMap, DictSub][kind]()
            for key, value in entries:
                store(made, key, value)
        return self.note(made)

    def sequence(self, depth):
        kind = self.int(0, 2)
        items = [self.value(depth + 1) for _ in range(self.int(0, 4))]
        return self.note([list, CommentedSeq, ListSub][kind](items))

    def service(self, depth):
        item = {"name": self.pick(["a", "b", "s1", "s2", DoubleQuotedScalarString("a")])}
        for key in ("port", "host", "tags"):
            if self.int(0, 1):
                item[key] = self.value(depth + 1) if key == "tags" else self.scalar()
        return self.note(self.pick([dict, CommentedMap])(item))

    def batch(self):
        """A list of plain items, long enough for the list index."""
        size = self.int(12, 40)
        base, step = self.int(0, 40), self.int(0, 3)
        items = []
        for i in range(size):
            shape = self.int(0, 7)
            if shape == 7:
                items.append(self.pick(["a", 1, 2.5, None, True]))
                continue
            item = {"name": f"s{(base + i * step) % 48}"}
            if shape & 1:
                item["port"] = self.pick([1, 2, 1.0, True, NAN, "1"])
            if shape & 2:
                item["host"] = self.pick(["h", "g", None])
            if shape & 4:
                item[self.pick(["tags", "opts"])] = self.pick([lambda: ["a"], lambda: {"x": 1},
                                                               lambda: [{"name": "s1"}]])()
            items.append(item)
        return self.note(items)

    def value(self, depth=0):
        self.budget -= 1
        if depth > 4 or self.budget <= 0:
            return self.scalar()
        n = self.int(0, 9)
        if n <= 2:
            return self.scalar()
        if n == 3:
            return self.mapping(depth)
        if n == 4:
            return self.sequence(depth)
        if n == 5:
            return self.service(depth)
        if n == 6 and self.objects:
            return self.objects[self.int(0, len(self.objects) - 1)]
        if n == 7:
            return self.trap()
        if n == 8:
            return self.outsider()
        return self.batch()

    def document(self):
        doc = {} if self.int(0, 1) else CommentedMap()
        for _ in range(self.int(0, 4)):
            store(doc, self.key(), self.value(1))
        if self.int(0, 1):
            doc["srv"] = self.batch() if self.int(0, 1) else self.sequence(1)
        return self.note(doc)

    def share(self, roots):
        """Places objects already made at further places, now and then
        one inside itself."""
        for _ in range(self.int(0, 3)):
            if not self.containers:
                return
            obj = self.objects[self.int(0, len(self.objects) - 1)]
            target = self.containers[self.int(0, len(self.containers) - 1)]
            cycle = any(part is target for part in walk(obj))
            # A loop makes the walk as deep as the limit allows; two ways
            # into it make it exponential: a loop only in a tree without
            # other shared containers, and the last change.
            if cycle and (self.int(0, 3) or shares_containers(roots)):
                continue
            if isinstance(target, dict):
                store(target, self.key(), obj)
            else:
                target.insert(self.int(0, len(target)), obj)
            if cycle:
                return


def decode(data):
    """(call, inputs, flag, track): what one input asks for."""
    decoder = Decoder(data)
    flag = decoder.pick([True, False, 1])
    call = decoder.pick(["fold", "fold", "fold", "item"])
    if call == "fold":
        destination = decoder.document()
        sources = [decoder.document() for _ in range(decoder.int(1, 3))]
        inputs = (sources, destination)
    else:
        source_item = decoder.service(1) if decoder.int(0, 1) else decoder.value(1)
        destination = decoder.batch() if decoder.int(0, 1) else decoder.sequence(1)
        inputs = (source_item, destination)
    decoder.share(inputs)
    # Naming every input object keeps it alive: not where released values act.
    return call, inputs, flag, not decoder.released


# ---- running both sides -------------------------------------------------------------

def run_side(side, call, inputs, flag, track):
    copied = copy.deepcopy(inputs)
    names = origins(copied) if track else {}
    SWITCH.side = side
    SWITCH.armed = True
    error = None
    try:
        if call == "fold":
            sources, destination = copied
            for source in sources:
                ORIGINALS[side]["merge_dict"](source, destination, flag)
        else:
            ORIGINALS[side]["merge_list_item"](copied[0], copied[1], flag)
    except Exception as exc:  # noqa: BLE001  (compared between the sides)
        error = exc
        # what the model's frames still hold goes now, as the module's
        # references went while its error unwound
        traceback.clear_frames(exc.__traceback__)
    finally:
        SWITCH.armed = False
        restore_namespaces()
    state = None if isinstance(error, RecursionError) else describe(copied, names, {})
    result = (outcome(error), state)
    return result


def compare(call, inputs, flag, track):
    gc.disable()
    try:
        module = run_side(tolvek_yaml, call, inputs, flag, track)
        model = run_side(merge_model, call, inputs, flag, track)
        if module == model:
            return None
        known = run_side(known_model, call, inputs, flag, track)
        return module, model, known
    finally:
        gc.enable()


def explain(call, inputs, flag, found):
    module, model, known = found
    lines = [f"{call} with merge_list_items={flag!r}"]
    if module[0] != model[0]:
        lines.append(f"exceptions: module {module[0]!r}, model {model[0]!r}")
    if module[1] != model[1]:
        import difflib
        import pprint

        lines.append("trees differ after the merge (- module, + model):")
        lines += [line for line in difflib.unified_diff(
            pprint.pformat(module[1], width=150).splitlines(),
            pprint.pformat(model[1], width=150).splitlines(), lineterm="", n=2)][2:]
    if module == known:
        lines.append("the module agrees with the model of its known departures")
    return "\n".join(lines)


def test_one_input(data):
    call, inputs, flag, track = decode(data)
    try:
        found = compare(call, inputs, flag, track)
    except Exception as exc:  # noqa: BLE001  (a fault of this target)
        report(data, f"the target itself failed: {exc!r}", kind="harness")
        return
    if found is not None:
        if found[0] == found[2]:
            record_known(data, explain(call, inputs, flag, found))
        else:
            report(data, explain(call, inputs, flag, found))


def show(data):
    from test_differential import cycle_safe_repr

    call, inputs, flag, track = decode(data)
    print(f"{call}, merge_list_items={flag!r}, objects tracked: {track}")
    print(cycle_safe_repr(inputs))
    found = compare(call, inputs, flag, track)
    print("agree" if found is None else explain(call, inputs, flag, found))


if __name__ == "__main__":
    main(test_one_input, show)
