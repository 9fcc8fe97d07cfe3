"""Writing the loaded result: YAML with the quoting of the files kept, or
JSON; each leaf's origin beside it; "!vault" values masked unless shown."""

import datetime
import io
import json
import sys

from ruamel.yaml import YAML
from ruamel.yaml.comments import CommentedMap, CommentedSeq
from ruamel.yaml.scalarbool import ScalarBoolean
from ruamel.yaml.scalarstring import FoldedScalarString, LiteralScalarString

from .history import plain_copy
from .messages import MASK
from .watch import Secret

UNKNOWN_ORIGIN = "?"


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
            record = self.origin.get((id(node), key))
            found = record.path if record is not None else None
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
        self.writer(flow=True, aliases=False).dump([plain_copy(value)], text)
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
