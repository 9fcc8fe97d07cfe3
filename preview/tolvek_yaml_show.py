"""Prints the configuration that the tool would load from the given files
and directory trees: the merged result of `load_yaml_files`, as YAML with
the quoting of the files kept, or as JSON.

    tolvek-yaml-show [--json] [--origin | --explain KEY] [--show-secrets]
                     [--strict] [--traceback] PATH...

--json          prints JSON (key order kept; dates in ISO form, other values
                JSON does not know as their text).
--origin        names, beside every leaf value, the file that set it: the
                file whose document supplied the value that won.  In YAML
                the name is an end-of-line comment (`port: 9090 # conf/site.yml`);
                for a block scalar (`|`, `>`) the comment stands on the line
                above it.  In JSON every leaf becomes
                {"value": ..., "origin": "conf/site.yml"}.  Leaves are
                scalars and empty mappings or lists.
--explain KEY   prints the history of one value instead of the whole
                result: every file, in load order, that set it, replaced it,
                merged into it or removed it, with the value it left, then
                the final value.  KEY is a dotted path (`app.listen.port`,
                `services.0.port`): a number indexes a list, and names a
                mapping key when the mapping has that number as a key.
--show-secrets  prints `!vault` values in clear.  Without it each one shows
                as "********", in every output and in error messages.
--strict        after printing, fails (status 4) when a path was missing or
                a walked file was skipped.
--traceback     on failure, prints the traceback as well.

Files are named as the load reaches them: a path as given, or a walked
directory joined with the file's name.

The command runs the loader itself, once, and watches it through the
module's namespace, where the loader looks up its collaborators at each
use: the merge functions are wrapped to note which file stored what where
(a scalar stored under a key, a list or mapping stored whole, an item
appended to a list; an item merged into an equivalent one keeps its place,
and its values are noted one by one), `VaultTag` is wrapped so that the
values it decrypts are known as secrets, and the walk, the reader and the
logger are wrapped to know which file is loading and why one failed.  What
the loader returns is unchanged.

Standard error gets one line for each path that names neither a file nor a
directory (`PATH: no such file or directory`), and for each walked file the
loader skipped, with the reason (`skipped PATH: ScannerError: ...`).  A
file named directly that fails ends the command with one line naming the
file, the position where the reader gives one, the error's type and its
message (`conf/site.yml:3:7: ScannerError: ...`).

Exit status: 0 printed; 1 a file named directly failed (nothing printed);
2 usage error; 3 the key of --explain is not in the loaded configuration;
4 --strict and a path was missing or a file skipped.  When the reader of
the output goes away (`| head`), the command ends as the shell expects of a
closed pipe, by SIGPIPE, without a message.
"""

import argparse
import datetime
import io
import json
import os
import re
import signal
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

EXIT_FAILED = 1  # 2: usage errors, from argparse
EXIT_NO_SUCH_KEY = 3
EXIT_STRICT = 4

MASK = "********"
# The module's note on an error of a file named directly.
FILE_NOTE = "while loading file: "

_ABSENT = object()
UNKNOWN_ORIGIN = "?"


class Secret(str):
    """Text that a "!vault" scalar decrypted to.  It stands where the plain
    string would, so it is named `str`: error texts that name a value's
    type read as they would without the preview."""

    __slots__ = ()


Secret.__name__ = Secret.__qualname__ = "str"


def warn(text):
    print(f"{PROG}: {text}", file=sys.stderr)


# ---- watching the load ------------------------------------------------------------


class FileRecord:
    """One file the loader reached, and how it went."""

    __slots__ = ("path", "error", "error_mark", "skipped")

    def __init__(self, path):
        self.path = path
        self.error = None  # the first failure seen while it loaded
        self.error_mark = None  # where a tag failed, when one did
        self.skipped = None  # the reason, once the loader has skipped it


class _Frame:
    __slots__ = ("calls",)

    def __init__(self):
        self.calls = 0  # nested merge calls started from this one


class Recorder:
    """Wraps the module's merge functions and notes, for every store into
    the tree, the file being merged: `origin[(id(container), key)]`, the key
    of a mapping or the index of a list.  The merge itself stays the
    module's; the wrappers only look at what each call changed."""

    def __init__(self, merge_dict_impl, merge_list_item_impl, history=None):
        self.merge_dict_impl = merge_dict_impl
        self.merge_list_item_impl = merge_list_item_impl
        self.history = history
        self.origin = {}
        # Containers replaced later must not die: a new one could reuse
        # their id and inherit their notes.
        self._held = {}
        self._frames = []
        self._stores = []  # (id(container), key) stored by the current document
        self.record = None  # the FileRecord of the file being loaded

    def _note(self, container, key):
        self._held[id(container)] = container
        self.origin[(id(container), key)] = self.record.path
        self._stores.append((id(container), key))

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
        # the loader's own call, one per document
        document = not self._frames
        if document:
            self._stores = []
            if self.history is not None:
                self.history.before(destination)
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
        except BaseException as error:
            if document and self.record is not None and self.record.error is None:
                self.record.error = error
            raise
        finally:
            self._frames.pop()
            if entries is not None:
                self._note_entries(destination, entries, frame.calls if failed else None)
            if document and self.history is not None:
                self.history.after(destination, self.record, self._stores)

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


class _Stand:
    """Stands in for a module attribute: `overrides`, and everything else
    from the original."""

    def __init__(self, original, **overrides):
        self.__dict__.update(overrides)
        self._original = original

    def __getattr__(self, name):
        return getattr(self._original, name)


class LoadWatch:
    """Runs `load_yaml_files` with its collaborators in the module namespace
    wrapped, to learn which file each part of the result came from, which
    values are secrets and why a walked file was skipped."""

    BOUND = ("os", "yaml", "logger", "VaultTag", "merge_dict", "merge_list_item")

    def __init__(self, history=None, on_skip=None):
        self.history = history
        self.on_skip = on_skip  # on_skip(record), when the loader skips a file
        self.files = []
        self.secrets = set()
        self.recorder = None
        self._originals = {}

    @property
    def skipped(self):
        return [record for record in self.files if record.skipped is not None]

    def load(self, paths):
        names = vars(tolvek_yaml)
        self._originals = {name: names[name] for name in self.BOUND}
        os_module, yaml_package = self._originals["os"], self._originals["yaml"]
        self.recorder = Recorder(
            self._originals["merge_dict"], self._originals["merge_list_item"], self.history
        )
        stand_ins = {
            "os": _Stand(
                os_module,
                path=_Stand(os_module.path, isfile=self._isfile),
                walk=self._walk,
            ),
            "yaml": _Stand(yaml_package, YAML=self._reader),
            "logger": _Stand(self._originals["logger"], warning=self._warning),
            "VaultTag": _Stand(self._originals["VaultTag"], from_yaml=self._vault_from_yaml),
            "merge_dict": self.recorder.merge_dict,
            "merge_list_item": self.recorder.merge_list_item,
        }
        try:
            for name, value in stand_ins.items():
                setattr(tolvek_yaml, name, value)
            return tolvek_yaml.load_yaml_files(paths)
        finally:
            for name, value in self._originals.items():
                setattr(tolvek_yaml, name, value)

    def _begin(self, path):
        record = FileRecord(path)
        self.files.append(record)
        self.recorder.record = record

    def _failed(self, error, mark=None):
        record = self.recorder.record
        if record is not None and record.error is None:
            record.error, record.error_mark = error, mark

    # os.path.isfile: true for a file named directly, which loads next
    def _isfile(self, path):
        answer = self._originals["os"].path.isfile(path)
        if answer:
            self._begin(path)
        return answer

    # os.walk: each file name, as the loader takes it, begins that file
    def _walk(self, top, *args, **kwargs):
        for directory, subdirs, files in self._originals["os"].walk(top, *args, **kwargs):
            yield directory, subdirs, self._walked_files(directory, files)

    def _walked_files(self, directory, files):
        sep = self._originals["os"].path.sep
        for name in files:
            try:
                path = directory + sep + name
            except TypeError:  # a bytes walk; the loader fails on it too
                path = repr(name)
            self._begin(path)
            yield name

    # yaml.YAML(): the reader, its load watched for the error that ends it
    def _reader(self, *args, **kwargs):
        reader = self._originals["yaml"].YAML(*args, **kwargs)
        load = reader.load

        def watched_load(stream):
            try:
                return load(stream)
            except BaseException as error:
                self._failed(error)
                raise

        reader.load = watched_load
        return reader

    def _vault_from_yaml(self, loader, node):
        try:
            plaintext = self._originals["VaultTag"].from_yaml(loader, node)
        except BaseException as error:
            self._failed(error, getattr(node, "start_mark", None))
            raise
        if not isinstance(plaintext, str):
            return plaintext
        self.secrets.add(str(plaintext))
        return Secret(plaintext)

    # logger.warning: the loader has skipped the file that was loading
    def _warning(self, message, *args, **kwargs):
        record = self.recorder.record
        if record is not None and record.skipped is None:
            if record.error is None:
                record.error = _open_and_read(record.path)
            record.skipped = record.error if record.error is not None else "reason unknown"
            if self.on_skip is not None:
                self.on_skip(record)
        return self._originals["logger"].warning(message, *args, **kwargs)


def _open_and_read(path):
    """The loader's open and read, for the error it met: those two steps
    are not in the module namespace to be watched."""
    try:
        with open(path, "r") as file:
            if ".yaml" in path or ".yml" in path:
                file.read()
    except Exception as error:
        return error
    return None


# ---- messages ---------------------------------------------------------------------


class Concealer:
    """Masks the text of every secret in messages, unless shown."""

    def __init__(self, secrets, show):
        forms = set()
        if not show:
            for secret in secrets:
                forms.update({secret, secret.strip(), repr(secret)[1:-1]})
        self.forms = sorted((form for form in forms if form), key=len, reverse=True)

    def __call__(self, text):
        for form in self.forms:
            text = text.replace(form, MASK)
        return text


def _mark_position(mark):
    """(line, column) of a reader's mark, counted from 1."""
    line, column = getattr(mark, "line", None), getattr(mark, "column", None)
    if isinstance(line, int) and isinstance(column, int):
        return line + 1, column + 1
    return None


def _position(error, record):
    """Where the reader places `error`, or the tag that raised it."""
    mark = getattr(error, "problem_mark", None) or getattr(error, "context_mark", None)
    if mark is None and record is not None and record.error is error:
        mark = record.error_mark
    return _mark_position(mark)


def _message(error):
    """The error's message on one line.  The reader's errors keep their
    problem and context, without the marks that name "<unicode string>"."""
    problem, context = getattr(error, "problem", None), getattr(error, "context", None)
    if isinstance(problem, str) or isinstance(context, str):
        text = problem if isinstance(problem, str) else context
        if isinstance(problem, str) and isinstance(context, str):
            # the context's own position, when it is not the problem's
            where = _mark_position(getattr(error, "context_mark", None))
            if where is None or where == _mark_position(getattr(error, "problem_mark", None)):
                text = f"{problem} ({context})"
            else:
                text = f"{problem} ({context} at line {where[0]}, column {where[1]})"
    else:
        text = str(error)
    return re.sub(r"\s*\n\s*", " ", text).strip()


def describe(error, path=None, record=None, conceal=str):
    """`PATH:LINE:COLUMN: Type: message`, the parts known."""
    where = ""
    if path is not None:
        position = _position(error, record)
        where = f"{path}:{position[0]}:{position[1]}: " if position else f"{path}: "
    text = conceal(_message(error))
    name = type(error).__name__
    return f"{where}{name}: {text}" if text else f"{where}{name}"


def failing_path(error):
    """The file named in the loader's note, if the error carries one."""
    for note in reversed(getattr(error, "__notes__", None) or []):
        if isinstance(note, str) and note.startswith(FILE_NOTE):
            return note[len(FILE_NOTE):]
    return None


# ---- output -----------------------------------------------------------------------


def _is_leaf(value):
    return not isinstance(value, (dict, list)) or len(value) == 0


class Origins:
    """The origin of each leaf of the loaded result."""

    def __init__(self, origin):
        self.origin = origin
        self.unknown = False

    def entries(self, node):
        """(key, value, origin) for each entry of `node`."""
        pairs = node.items() if isinstance(node, dict) else enumerate(node)
        for key, value in pairs:
            found = self.origin.get((id(node), key))
            if found is None and _is_leaf(value):
                self.unknown = True
                found = UNKNOWN_ORIGIN
            yield key, value, found


class Output:
    """Writes trees as YAML or JSON, secrets masked unless shown."""

    def __init__(self, show_secrets):
        self.show_secrets = show_secrets

    def scalar(self, value):
        if isinstance(value, Secret):
            return str(value) if self.show_secrets else MASK
        return value

    # -- JSON

    def _json_value(self, value):
        value = self.scalar(value)
        if isinstance(value, ScalarBoolean):
            return bool(value)
        return value

    def _json_key(self, key):
        key = self.scalar(key)
        if key is None or isinstance(key, (str, int, float, bool)):
            return self._json_value(key)
        return str(key)

    def as_json(self, node):
        if isinstance(node, dict):
            return {self._json_key(key): self.as_json(value) for key, value in node.items()}
        if isinstance(node, list):
            return [self.as_json(item) for item in node]
        return self._json_value(node)

    def as_json_with_origin(self, node, origins):
        if _is_leaf(node):
            return self.as_json(node)
        out = {} if isinstance(node, dict) else []
        for key, value, origin in origins.entries(node):
            shown = (
                {"value": self.as_json(value), "origin": origin}
                if _is_leaf(value)
                else self.as_json_with_origin(value, origins)
            )
            if isinstance(out, dict):
                out[self._json_key(key)] = shown
            else:
                out.append(shown)
        return out

    @staticmethod
    def _json_default(value):
        if isinstance(value, (datetime.date, datetime.time)):
            return value.isoformat()
        return str(value)

    def dump_json(self, data, stream=None):
        stream = stream or sys.stdout
        json.dump(data, stream, indent=2, ensure_ascii=False, default=self._json_default)
        stream.write("\n")

    # -- YAML

    def writer(self, flow=False, aliases=True):
        writer = YAML()
        writer.default_flow_style = flow
        if flow:
            writer.width = sys.maxsize
        if not aliases:
            writer.representer.ignore_aliases = lambda _data: True
        writer.representer.add_representer(
            Secret, lambda representer, data: representer.represent_str(self.scalar(data))
        )
        return writer

    def dump_yaml(self, data, aliases=True):
        # an alias would carry no comment: --origin writes each value in full
        self.writer(aliases=aliases).dump(data, sys.stdout)

    def inline(self, value):
        """`value` as YAML on one line: a flow list of one item, unwrapped."""
        text = io.StringIO()
        self.writer(flow=True, aliases=False).dump([_plain_copy(value)], text)
        return text.getvalue().strip()[1:-1]


def as_commented(node, origins, indent=0):
    """The tree rebuilt of ruamel's commented containers, each leaf with its
    origin as a comment; the scalars stay the loaded objects, quoting kept.
    `indent` is the column of the entries, for comments above a block."""
    out = CommentedMap() if isinstance(node, dict) else CommentedSeq()
    for key, value, origin in origins.entries(node):
        if _is_leaf(value):
            stored = value
        else:
            # a list under a key starts at the key's column, anything else
            # one step in
            inner = indent if isinstance(node, dict) and isinstance(value, list) else indent + 2
            stored = as_commented(value, origins, inner)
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


def _plain_copy(node, memo=None):
    """The containers of `node` copied as plain dicts and lists, scalars
    kept: later merges change the loaded containers in place."""
    if not isinstance(node, (dict, list)):
        return node
    memo = {} if memo is None else memo
    if id(node) in memo:
        return memo[id(node)]
    if isinstance(node, dict):
        copy = memo[id(node)] = {}
        for key, value in node.items():
            copy[key] = _plain_copy(value, memo)
    else:
        copy = memo[id(node)] = []
        copy.extend(_plain_copy(item, memo) for item in node)
    return copy


# ---- --explain --------------------------------------------------------------------


def parse_key(text):
    segments = text.split(".")
    if not text or any(not segment for segment in segments):
        raise ValueError(f"not a dotted key: {text!r}")
    return segments


def resolve(tree, segments):
    """([(container, key), ...], value) along the dotted path, or None."""
    node, chain = tree, []
    for segment in segments:
        number = int(segment) if re.fullmatch(r"[0-9]+", segment) else None
        if isinstance(node, dict):
            if segment in node:
                key = segment
            elif number is not None and number in node:
                key = number
            else:
                return None
        elif isinstance(node, list) and number is not None and number < len(node):
            key = number
        else:
            return None
        chain.append((node, key))
        node = node[key]
    return chain, node


def _container_ids(node):
    found, pending = set(), [node]
    while pending:
        current = pending.pop()
        if isinstance(current, (dict, list)) and id(current) not in found:
            found.add(id(current))
            pending.extend(current.values() if isinstance(current, dict) else current)
    return found


class History:
    """What each document did to the value at one dotted path."""

    def __init__(self, key):
        self.key = key
        self.segments = parse_key(key)
        self.events = []  # (FileRecord, action, copy of the value left or _ABSENT)
        self._existed = False

    def before(self, tree):
        self._existed = resolve(tree, self.segments) is not None

    def after(self, tree, record, stores):
        found = resolve(tree, self.segments)
        if found is None:
            if self._existed:
                self.events.append((record, "removed", _ABSENT))
            return
        chain, value = found
        on_path = {(id(container), key) for container, key in chain}
        direct = any(store in on_path for store in stores)
        if not direct:
            inside = _container_ids(value)
            if not any(container in inside for container, _key in stores):
                return
        action = "replaced" if self._existed and direct else "merged" if self._existed else "set"
        self.events.append((record, action, _plain_copy(value)))


def print_history(history, result, output, as_json):
    found = resolve(result, history.segments)
    if as_json:
        data = {
            "key": history.key,
            "history": [
                {
                    "file": record.path,
                    "action": action,
                    **({} if value is _ABSENT else {"value": output.as_json(value)}),
                    "skipped": record.skipped is not None,
                }
                for record, action, value in history.events
            ],
        }
        if found is not None:
            data["final"] = output.as_json(found[1])
        if found is not None or history.events:
            output.dump_json(data)
        return
    if found is None and not history.events:
        return
    width = max([len(record.path) for record, _, _ in history.events] + [len("final")])
    lines = [history.key]
    for record, action, value in history.events:
        shown = "" if value is _ABSENT else output.inline(value)
        line = f"  {record.path:<{width}}  {action:<8}  {shown}".rstrip()
        if record.skipped is not None:
            line += "  (the file failed after this and was skipped)"
        lines.append(line)
    final = output.inline(found[1]) if found is not None else "(not in the loaded configuration)"
    lines.append(f"  {'final':<{width}}  {'':<8}  {final}")
    sys.stdout.write("\n".join(lines) + "\n")


# ---- the command ------------------------------------------------------------------


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Print the merged configuration of the given YAML files and directories.",
        epilog="Exit status: 0 printed; 1 a file named directly failed; 2 usage error; "
        "3 the key of --explain is not in the result; "
        "4 --strict and a path was missing or a file skipped.",
    )
    parser.add_argument("paths", nargs="+", metavar="PATH", help="a YAML file or a directory tree")
    parser.add_argument("--json", action="store_true", help="print JSON instead of YAML")
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument(
        "--origin", action="store_true", help="name beside every value the file that set it"
    )
    shown.add_argument(
        "--explain",
        metavar="KEY",
        help="print how the value at KEY (a dotted path: services.0.port) came about",
    )
    parser.add_argument(
        "--show-secrets", action="store_true", help="print !vault values in clear, not masked"
    )
    parser.add_argument(
        "--strict",
        action="store_true",
        help="fail after printing when a path is missing or a walked file was skipped",
    )
    parser.add_argument(
        "--traceback", action="store_true", help="on failure, print the traceback too"
    )
    args = parser.parse_args(argv)
    if args.explain is not None:
        try:
            args.history = History(args.explain)
        except ValueError as error:
            parser.error(f"--explain: {error}")
    else:
        args.history = None
    return args


def quiet_default_log():
    """The loader's warnings go to the tool's log file only: the command
    reports skipped files itself, with their path and reason."""
    try:
        logger.remove(0)  # loguru's default sink; the module's own file stays
    except ValueError:
        pass


def report_missing(paths):
    missing = []
    for path in paths:
        if os.path.isfile(path) or os.path.isdir(path):
            continue
        missing.append(path)
        if os.path.exists(path):
            warn(f"{path}: not a regular file or directory")
        else:
            warn(f"{path}: no such file or directory")
    return missing


def fail(error, args, watch):
    conceal = Concealer(watch.secrets, args.show_secrets)
    if args.traceback:
        text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        if sys.version_info < (3, 11):  # notes are printed from 3.11 on
            text += "".join(f"{note}\n" for note in getattr(error, "__notes__", None) or [])
        sys.stderr.write(conceal(text))
    path = failing_path(error)
    record = next((r for r in reversed(watch.files) if r.path == path), None)
    warn(describe(error, path, record, conceal))
    return EXIT_FAILED


def end_quietly_on_closed_pipe():
    """From here on only the output is written: a reader that has gone away
    ends the command by SIGPIPE, as it ends `cat`.  Not earlier: the vault's
    child processes have pipes of their own."""
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    paths = list(args.paths)
    quiet_default_log()
    missing = report_missing(paths)

    def on_skip(record):
        conceal = Concealer(watch.secrets, args.show_secrets)
        reason = record.skipped
        if isinstance(reason, BaseException):
            warn("skipped " + describe(reason, record.path, record, conceal))
        else:
            warn(f"skipped {record.path}: {reason}")

    watch = LoadWatch(args.history, on_skip)
    try:
        result = watch.load(paths)
    except Exception as error:
        return fail(error, args, watch)

    end_quietly_on_closed_pipe()
    output = Output(args.show_secrets)
    status = 0
    if args.history is not None:
        print_history(args.history, result, output, args.json)
        if resolve(result, args.history.segments) is None:
            warn(f"{args.explain}: not in the loaded configuration")
            status = EXIT_NO_SUCH_KEY
    elif args.origin:
        origins = Origins(watch.recorder.origin)
        if args.json:
            output.dump_json(output.as_json_with_origin(result, origins))
        else:
            output.dump_yaml(as_commented(result, origins), aliases=False)
        if origins.unknown:
            warn(f'origin unknown for some values, shown as "{UNKNOWN_ORIGIN}"')
    elif args.json:
        output.dump_json(output.as_json(result))
    else:
        output.dump_yaml(result)
    sys.stdout.flush()

    skipped = watch.skipped
    if args.strict and (missing or skipped) and not status:
        warn(f"--strict: {len(missing)} missing path(s), {len(skipped)} skipped file(s)")
        status = EXIT_STRICT
    return status


if __name__ == "__main__":
    sys.exit(main())
