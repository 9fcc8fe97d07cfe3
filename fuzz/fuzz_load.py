#!/usr/bin/env python3
"""Fuzz target: load_yaml_files against a plain-Python rendition of the
loader (the reader in round-trip mode with quotes kept, an "!env" tag of
its own, and the model merge).

The input decodes into a few YAML files in a fresh folder: mappings,
lists of mapping items, anchors and aliases, merge keys, "!env" scalars
(set, empty and unset variables, and the tag on a sequence), quoted and
typed scalars, and now and then a file the reader refuses or whose
document is no mapping; their names decide which are YAML files.  The
files are loaded named one by one and by walking the folder; both ways
must give the same result, the same exception (type, message and what it
chains to) and the same warnings as the rendition.  No "!vault": a
decryption per file would slow the target a hundredfold.
"""

import os
import shutil
import tempfile

from harness import main, model_coverage, record_known, report

import atheris

with model_coverage("merge_model"):
    import merge_model

from ruamel.yaml import YAML, YAMLObject

import tolvek_yaml
from test_differential import describe

ENV = {"TOLVEK_FUZZ_SET": "/home/fuzz", "TOLVEK_FUZZ_EMPTY": ""}
os.environ.update(ENV)
os.environ.pop("TOLVEK_FUZZ_UNSET", None)


# in memory where the machine has it: the target writes files at every run
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None


# ---- the rendition ----------------------------------------------------------------

class ModelEnvTag(YAMLObject):
    yaml_tag = "!env"

    @classmethod
    def from_yaml(cls, loader, node):
        name = node.value
        if type(name) is not str:
            raise TypeError(f"Argument 'v' has incorrect type (expected str, got {merge_model._type_name(name)})")
        value = os.getenv(name)
        return "" if value is None else value


def model_load_file(path, data):
    with open(path, "r") as file:
        if ".yaml" in path or ".yml" in path:
            reader = YAML()
            reader.preserve_quotes = True
            reader.register_class(ModelEnvTag)
            merge_model.merge_dict(reader.load(file.read()), data)


def model_load(paths, warnings):
    data = {}
    for path in paths:
        if os.path.isfile(path):
            model_load_file(path, data)
            continue
        for directory, _, files in os.walk(path):
            for name in files:
                try:
                    model_load_file(directory + os.path.sep + name, data)
                except BaseException:  # noqa: B036  (as the loader does)
                    warnings.append(f"Could not load file: {name}")
    return data


class Recorder:
    def __init__(self):
        self.messages = []

    def warning(self, message):
        self.messages.append(message)


def module_load(paths, warnings):
    recorder = Recorder()
    saved = tolvek_yaml.logger
    tolvek_yaml.logger = recorder
    try:
        return tolvek_yaml.load_yaml_files(paths)
    finally:
        tolvek_yaml.logger = saved
        warnings += recorder.messages


def chain(error):
    """The exception's type and message, then those it chains to; a link
    back to an exception already met shows as "again"."""
    seen, links = [], []
    while error is not None:
        if any(error is other for other in seen):
            links.append("again")
            break
        seen.append(error)
        links.append((type(error), str(error)))
        error = error.__cause__ or error.__context__
    return links


def run(load, paths):
    warnings = []
    try:
        result = ("returned", describe(load(paths, warnings), {}, {}))
    except Exception as exc:  # noqa: BLE001  (compared between the sides)
        result = ("raised", chain(exc))
    return result, warnings


# ---- decoding the input -------------------------------------------------------------

NAMES = ["a.yaml", "b.yml", "c.yaml.bak", "notes.txt", "sub/d.yaml", "sub/deeper/e.yml",
         "group.yml.d/f", "C.YAML"]
KEYS = ["name", "port", "host", "tags", "srv", "k", '"name"', "'port'", "1", "true"]
SCALARS = ["x", "1", "1.0", "true", "null", "~", '"x"', "'y'", '"1"', "0x1", "1e3", ".nan", ".inf",
           "2024-01-01", "!env TOLVEK_FUZZ_SET", "!env TOLVEK_FUZZ_EMPTY", "!env TOLVEK_FUZZ_UNSET",
           '!env ""', "!env [A, B]", "[1, x]", "{a: 1}", "[]", "{}", '"a b"', "-1"]
ITEM_NAMES = ["a", "b", "s1", '"a"']
BROKEN = ["a: [1, 2\n", "", "# only a comment\n", "- 1\n- 2\n", "42\n", "a: 1\n---\nb: 2\n",
          "a: 1\na: 2\n", "a:\n\tb: 1\n", "k: *nowhere\n"]


class Writer:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.anchors = []  # (name, is_mapping)
        self.budget = 24

    def int(self, low, high):
        return self.fdp.ConsumeIntInRange(low, high)

    def pick(self, choices):
        return choices[self.int(0, len(choices) - 1)]

    def anchor(self, mapping):
        if self.int(0, 5):
            return ""
        name = f"a{len(self.anchors)}"
        self.anchors.append((name, mapping))
        return f"&{name} "

    def value(self, indent, depth):
        """(inline text, or None with the block lines of a nested value)."""
        self.budget -= 1
        n = self.int(0, 7)
        if depth > 3 or self.budget <= 0 or n <= 3:
            return self.pick(SCALARS), []
        if n == 4 and self.anchors:
            return "*" + self.pick(self.anchors)[0], []
        if n == 5 or n == 4:
            prefix = self.anchor(True)
            return prefix or None, self.mapping(indent + 2, depth + 1)
        prefix = self.anchor(False)
        return prefix or None, self.sequence(indent + 2, depth + 1)

    def entry(self, key, indent, depth):
        inline, block = self.value(indent, depth)
        pad = " " * indent
        if not block:
            return [f"{pad}{key}: {inline}"]
        head = f"{pad}{key}: {inline.strip()}" if inline else f"{pad}{key}:"
        return [head, *block]

    def mapping(self, indent, depth):
        lines = []
        for _ in range(self.int(1, 4)):
            lines += self.entry(self.pick(KEYS), indent, depth)
        mappings = [name for name, is_mapping in self.anchors if is_mapping]
        if mappings and not self.int(0, 6):
            lines.append(" " * indent + "<<: *" + self.pick(mappings))
        return lines

    def sequence(self, indent, depth):
        lines = []
        pad = " " * indent
        for _ in range(self.int(1, 4)):
            if self.int(0, 2):
                # a mapping item: name first, then a few more entries
                lines.append(f"{pad}- name: {self.pick(ITEM_NAMES)}")
                for _ in range(self.int(0, 2)):
                    lines += self.entry(self.pick(KEYS[1:]), indent + 2, depth + 1)
            else:
                lines.append(f"{pad}- {self.pick(SCALARS)}")
        return lines

    def text(self):
        if not self.int(0, 9):
            return self.pick(BROKEN)
        self.anchors = []
        return "\n".join(self.mapping(0, 0)) + "\n"


def decode(data):
    """[(relative path, text)], in the order they are named."""
    writer = Writer(data)
    files = {}
    for _ in range(writer.int(1, 3)):
        files[writer.pick(NAMES)] = writer.text()
    return list(files.items())


def lay_out(root, files):
    paths = []
    for relative, text in files:
        path = os.path.join(root, "tree", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)
        paths.append(path)
    return paths


def compare(files):
    root = tempfile.mkdtemp(prefix="tolvek-fuzz-", dir=SCRATCH)
    try:
        paths = lay_out(root, files)
        found = []
        for how, named in (("named", paths), ("walked", [os.path.join(root, "tree")])):
            module, model = run(module_load, named), run(model_load, named)
            if module != model:
                found.append((how, module, model))
        return found
    finally:
        shutil.rmtree(root, ignore_errors=True)


def explain(found):
    lines = []
    for how, module, model in found:
        lines.append(f"{how}:")
        lines.append(f"  module: {module!r}")
        lines.append(f"  model:  {model!r}")
    return "\n".join(lines)


def known(found):
    """The loader's error chains to itself (a known departure)."""
    return all(module[0][0] == "raised" and "again" in module[0][1] for _, module, _ in found)


def test_one_input(data):
    try:
        found = compare(decode(data))
    except Exception as exc:  # noqa: BLE001  (a fault of this target)
        report(data, f"the target itself failed: {exc!r}", kind="harness")
        return
    if found:
        (record_known if known(found) else report)(data, explain(found))


def show(data):
    for relative, text in decode(data):
        print(f"--- {relative}\n{text}")
    found = compare(decode(data))
    print("agree" if not found else explain(found))


if __name__ == "__main__":
    main(test_one_input, show)
