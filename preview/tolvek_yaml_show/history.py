"""--explain KEY: what each document did to the value at one dotted path,
noted while the load runs, and its printing.  Plain Python only: the
command line checks the key before anything else is imported."""

import re
import sys

_ABSENT = object()


def parse_key(text):
    segments = text.split(".")
    if not text or any(not segment for segment in segments):
        raise ValueError(f"not a dotted key: {text!r}")
    return segments


def dotted(path):
    return ".".join(str(key) for key in path)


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


def plain_copy(node, memo=None):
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
            copy[key] = plain_copy(value, memo)
    else:
        copy = memo[id(node)] = []
        copy.extend(plain_copy(item, memo) for item in node)
    return copy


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
        self.events.append((record, action, plain_copy(value)))

    def listing_orders(self, notes):
        """{FileRecord: folder} for the steps whose order only a folder's
        listing decided: files of an order note on this key, above it or
        below it."""
        marked = {}
        for note in notes:
            path = [str(key) for key in note.path]
            shared = min(len(path), len(self.segments))
            if path[:shared] == self.segments[:shared]:
                for record in note.records:
                    marked.setdefault(record, note.folder)
        return marked


def print_history(history, result, output, as_json, notes=()):
    found = resolve(result, history.segments)
    marked = history.listing_orders(notes)
    if as_json:
        data = {
            "key": history.key,
            "history": [
                {
                    "file": record.path,
                    "action": action,
                    **({} if value is _ABSENT else {"value": output.as_json(value)}),
                    "skipped": record.skipped is not None,
                    **({"listing_order": marked[record]} if record in marked else {}),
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
        if record in marked:
            line += f"  (in the listing order of {marked[record]})"
        if record.skipped is not None:
            line += "  (the file failed after this and was skipped)"
        lines.append(line)
    final = output.inline(found[1]) if found is not None else "(not in the loaded configuration)"
    lines.append(f"  {'final':<{width}}  {'':<8}  {final}")
    sys.stdout.write("\n".join(lines) + "\n")
