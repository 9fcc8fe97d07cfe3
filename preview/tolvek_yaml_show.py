"""Prints the configuration that the tool would load from the given files
and directory trees: the merged result of `load_yaml_files`, as YAML with
the quoting of the files kept, or as JSON.

    tolvek-yaml-show [--json] [--origin] [--traceback] PATH...

--origin  names, beside every leaf value, the file that set it: the file
          whose document supplied the value that won.  In YAML the name is
          an end-of-line comment (`port: 9090 # conf/site.yml`); for a
          block scalar (`|`, `>`) the comment stands on the line above it.
          In JSON every leaf becomes {"value": ..., "origin": "conf/site.yml"}.
          Leaves are scalars and empty mappings or lists; a leaf whose
          origin cannot be told shows "?".  Files are named as the load
          reaches them: a path as given, or a walked directory joined with
          the file's name.
--json    prints JSON (key order kept; dates in ISO form, other values
          JSON does not know as their text).
--traceback  on failure, prints the traceback as well.

Origins come from replaying the load: the same paths, walked in the same
order, each file parsed as the loader parses it and merged by the module's
own merge into a second tree, while the merge functions of the module are
wrapped to note which file stored what where: a scalar stored under a key,
a list or mapping stored whole, an item appended to a list; an item merged
into an equivalent one keeps its place, and its values are noted one by
one.  A walked file that fails is reported (`skipped PATH: ...`) and passed
over as the loader passes over it; what it merged before failing stays
merged, and named after it.  `!vault` values are decrypted once more by the
replay.

A file named directly that fails ends the command with status 1 and one
line on standard error; usage errors give status 2.  Warnings of the loader
(a walked file it could not load) appear on standard error, one line each.
"""

import argparse
import datetime
import json
import os
import re
import stat
import sys
import traceback

PROG = "tolvek-yaml-show"

try:
    from loguru import logger
    from ruamel.yaml import YAML
    from ruamel.yaml.comments import CommentedMap, CommentedSeq
    from ruamel.yaml.scalarbool import ScalarBoolean
    from ruamel.yaml.scalarstring import FoldedScalarString, LiteralScalarString

    import tolvek_yaml
except ImportError as import_error:
    sys.exit(
        f"{PROG}: {import_error} (the host tool's tolvek_init and tolvek_validate must be importable)"
    )

_ABSENT = object()
UNKNOWN_ORIGIN = "?"


def one_line(error):
    """`Type: message` on one line; the reader's errors span several."""
    text = re.sub(r"\s*\n\s*", " ", str(error)).strip()
    name = type(error).__name__
    return f"{name}: {text}" if text else name


def warn(text):
    print(f"{PROG}: {text}", file=sys.stderr)


class FileFailed(Exception):
    """A file named directly failed during the replay."""

    def __init__(self, path):
        super().__init__(path)
        self.path = path


# ---- the replay -------------------------------------------------------------------


class _Frame:
    __slots__ = ("calls",)

    def __init__(self):
        self.calls = 0  # nested merge calls started from this one


class Recorder:
    """Wraps the module's merge functions and notes, for every store into
    the tree, the file being merged: `origin[(id(container), key)]`, the key
    of a mapping or the index of a list.  The merge itself stays the
    module's; the wrappers only look at what each call changed."""

    def __init__(self):
        self.merge_dict_impl = tolvek_yaml.merge_dict
        self.merge_list_item_impl = tolvek_yaml.merge_list_item
        self.origin = {}
        # Containers replaced later must not die: a new one could reuse
        # their id and inherit their notes.
        self._held = {}
        self._frames = []
        self.file = None

    def _note(self, container, key):
        self._held[id(container)] = container
        self.origin[(id(container), key)] = self.file

    def _note_whole(self, container, key, value):
        """`value`, stored under `key`, came whole from the current file."""
        self._note(container, key)
        seen = set()
        pending = [value]
        while pending:
            node = pending.pop()
            if not isinstance(node, (dict, list)) or id(node) in seen:
                continue
            seen.add(id(node))
            entries = node.items() if isinstance(node, dict) else enumerate(node)
            for inner_key, inner in list(entries):
                self._note(node, inner_key)
                pending.append(inner)

    def _enter(self):
        if self._frames:
            self._frames[-1].calls += 1
        frame = _Frame()
        self._frames.append(frame)
        return frame

    def merge_dict(self, source, destination, merge_list_items=True):
        entries = None
        if isinstance(source, dict) and isinstance(destination, dict):
            entries = [
                (key, value, destination[key] if key in destination else _ABSENT)
                for key, value in source.items()
            ]
        frame = self._enter()
        failed = True
        try:
            result = self.merge_dict_impl(source, destination, merge_list_items)
            failed = False
            return result
        finally:
            self._frames.pop()
            if entries is not None:
                self._note_entries(destination, entries, frame.calls if failed else None)

    def _note_entries(self, destination, entries, calls_when_failed):
        """Notes what one merge_dict call stored, entry by entry.  When the
        call failed, the entry that failed is the one whose nested calls
        reach the number of calls made: the entries before it are done, the
        ones after it were never reached."""
        calls = 0
        for key, value, before in entries:
            if isinstance(value, dict):
                nested = 0 if before is None else 1
            elif isinstance(value, list):
                nested = len(value) if isinstance(before, list) else 0
            else:
                nested = 0
            failing = (
                calls_when_failed is not None and nested and calls + nested >= calls_when_failed
            )
            if isinstance(value, dict):
                if before is None:
                    self._note_whole(destination, key, value)
                elif before is _ABSENT:
                    self._note(destination, key)  # the new mapping made for it
                # merged into an existing mapping: the nested call notes it
            elif isinstance(value, list):
                if before is _ABSENT:
                    self._note_whole(destination, key, value)
                # items merged one by one are noted by merge_list_item;
                # a list meeting anything else is dropped
            else:
                self._note(destination, key)
            if failing:
                return
            calls += nested

    def merge_list_item(self, source_item, destination, merge_list_items=True):
        size = len(destination) if isinstance(destination, list) else None
        self._enter()
        try:
            return self.merge_list_item_impl(source_item, destination, merge_list_items)
        finally:
            self._frames.pop()
            if (
                size is not None
                and len(destination) == size + 1
                and destination[size] is source_item
            ):
                self._note_whole(destination, size, source_item)


def _is_special_file(path):
    # The loader's walk passes over pipes, sockets and devices unopened.
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode) or stat.S_ISBLK(mode)


def _load_file(path, tree):
    # As the loader does it: opened whatever the name, then the name test.
    with open(path, "r") as file:
        if ".yaml" not in path and ".yml" not in path:
            return
        text = file.read()
        reader = YAML()
        reader.preserve_quotes = True
        reader.register_class(tolvek_yaml.VaultTag)
        reader.register_class(tolvek_yaml.EnvTag)
        document = reader.load(text)
        tolvek_yaml.merge_dict(document, tree)


def replay(paths, recorder=None, on_skip=None):
    """Loads `paths` file by file in the loader's order into a new tree,
    with the module's merge (wrapped by `recorder` when given).  A file
    named directly that fails raises FileFailed from its error; a walked
    one is passed to `on_skip(path, error)` and passed over."""
    tree = {}
    if recorder is not None:
        tolvek_yaml.merge_dict = recorder.merge_dict
        tolvek_yaml.merge_list_item = recorder.merge_list_item
    try:
        for path in paths:
            if os.path.isfile(path):
                if recorder is not None:
                    recorder.file = path
                try:
                    _load_file(path, tree)
                except Exception as error:
                    raise FileFailed(path) from error
                continue
            for top, _subdirs, files in os.walk(path):
                for name in files:
                    full_path = top + os.sep + name
                    if _is_special_file(full_path):
                        continue
                    if recorder is not None:
                        recorder.file = full_path
                    try:
                        _load_file(full_path, tree)
                    except Exception as error:
                        if on_skip is not None:
                            on_skip(full_path, error)
    finally:
        if recorder is not None:
            tolvek_yaml.merge_dict = recorder.merge_dict_impl
            tolvek_yaml.merge_list_item = recorder.merge_list_item_impl
    return tree


# ---- output -----------------------------------------------------------------------


def _is_leaf(value):
    return not isinstance(value, (dict, list)) or len(value) == 0


class Origins:
    """Looks up the origin of each leaf of the loaded result in the replayed
    tree, which has the same shape."""

    def __init__(self, origin):
        self.origin = origin
        self.unknown = False

    def entries(self, node, twin):
        """(key, value, twin of value, origin) for each entry of `node`."""
        pairs = node.items() if isinstance(node, dict) else enumerate(node)
        for key, value in pairs:
            twin_value, found = _ABSENT, None
            if isinstance(twin, dict) and isinstance(node, dict) and key in twin:
                twin_value = twin[key]
            elif isinstance(twin, list) and isinstance(node, list) and key < len(twin):
                twin_value = twin[key]
            if twin_value is not _ABSENT:
                found = self.origin.get((id(twin), key))
            if found is None and _is_leaf(value):
                self.unknown = True
                found = UNKNOWN_ORIGIN
            yield key, value, twin_value, found


def _json_value(value):
    if isinstance(value, ScalarBoolean):
        return bool(value)
    return value


def _json_key(key):
    if key is None or isinstance(key, (str, int, float, bool)):
        return _json_value(key)
    return str(key)


def _json_default(value):
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


def as_json(node):
    if isinstance(node, dict):
        return {_json_key(key): as_json(value) for key, value in node.items()}
    if isinstance(node, list):
        return [as_json(item) for item in node]
    return _json_value(node)


def as_json_with_origin(node, twin, origins):
    if isinstance(node, dict):
        out = {}
        for key, value, twin_value, origin in origins.entries(node, twin):
            out[_json_key(key)] = _json_leaf_or_tree(value, twin_value, origin, origins)
        return out
    return [
        _json_leaf_or_tree(value, twin_value, origin, origins)
        for _key, value, twin_value, origin in origins.entries(node, twin)
    ]


def _json_leaf_or_tree(value, twin_value, origin, origins):
    if _is_leaf(value):
        return {"value": as_json(value), "origin": origin}
    return as_json_with_origin(value, twin_value, origins)


def as_commented(node, twin, origins, indent=0):
    """The tree rebuilt of ruamel's commented containers, each leaf with its
    origin as a comment; the scalars stay the loaded objects, quoting kept.
    `indent` is the column of the entries, for comments above a block."""
    out = CommentedMap() if isinstance(node, dict) else CommentedSeq()
    for key, value, twin_value, origin in origins.entries(node, twin):
        if _is_leaf(value):
            stored = value
        else:
            # a list under a key starts at the key's column, anything else
            # one step in
            inner = indent if isinstance(node, dict) and isinstance(value, list) else indent + 2
            stored = as_commented(value, twin_value, origins, inner)
        if isinstance(out, CommentedMap):
            out[key] = stored
        else:
            out.append(stored)
        if not _is_leaf(value):
            continue
        if isinstance(value, (LiteralScalarString, FoldedScalarString)):
            # after a block scalar an end-of-line comment would land below it
            out.yaml_set_comment_before_after_key(key, before=origin, indent=indent)
        else:
            out.yaml_add_eol_comment("# " + origin, key, column=0)
    return out


def dump_yaml(data, aliases=True):
    writer = YAML()
    writer.default_flow_style = False
    if not aliases:
        # an alias would carry no comment: write each value out in full
        writer.representer.ignore_aliases = lambda _data: True
    writer.dump(data, sys.stdout)


def dump_json(data):
    json.dump(data, sys.stdout, indent=2, ensure_ascii=False, default=_json_default)
    sys.stdout.write("\n")


# ---- the command ------------------------------------------------------------------


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Print the merged configuration of the given YAML files and directories.",
    )
    parser.add_argument("paths", nargs="+", metavar="PATH", help="a YAML file or a directory tree")
    parser.add_argument("--json", action="store_true", help="print JSON instead of YAML")
    parser.add_argument(
        "--origin", action="store_true", help="name beside every value the file that set it"
    )
    parser.add_argument(
        "--traceback", action="store_true", help="on failure, print the traceback too"
    )
    return parser.parse_args(argv)


def quiet_stderr_log(show):
    """One line per warning of the loader on standard error, or none."""
    try:
        logger.remove(0)  # loguru's default sink; the module's own file stays
    except ValueError:
        pass
    if show:
        logger.add(sys.stderr, level="WARNING", format=PROG + ": {level}: {message}")


def failing_file(paths):
    """The file named directly that fails, found by a quiet replay."""
    try:
        replay(paths)
    except FileFailed as failure:
        return failure.path
    except Exception:
        pass
    return None


def fail(error, args, path=None):
    if args.traceback:
        traceback.print_exception(type(error), error, error.__traceback__)
    warn(f"{path}: {one_line(error)}" if path else one_line(error))
    return 1


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    paths = list(args.paths)
    # with --origin the replay reports skipped files itself, with the reason
    quiet_stderr_log(show=not args.origin)
    for path in paths:
        if not os.path.exists(path):
            warn(f"{path}: no such file or directory (passed over)")
    try:
        result = tolvek_yaml.load_yaml_files(paths)
    except Exception as error:
        return fail(error, args, failing_file(paths))

    if not args.origin:
        if args.json:
            dump_json(as_json(result))
        else:
            dump_yaml(result)
        return 0

    recorder = Recorder()
    try:
        replayed = replay(
            paths, recorder, on_skip=lambda path, error: warn(f"skipped {path}: {one_line(error)}")
        )
    except FileFailed as failure:
        return fail(failure.__cause__, args, failure.path)
    except Exception as error:
        return fail(error, args)
    origins = Origins(recorder.origin)
    if args.json:
        dump_json(as_json_with_origin(result, replayed, origins))
    else:
        dump_yaml(as_commented(result, replayed, origins), aliases=False)
    if origins.unknown:
        warn(f'origin unknown for some values, shown as "{UNKNOWN_ORIGIN}" '
             "(did a file change while it was read?)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
