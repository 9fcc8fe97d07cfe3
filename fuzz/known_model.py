"""The merge model with the module's open, already known departures from
the rules written in, so that the merge target can tell a known departure
from a new one: where the module disagrees with tests/merge_model.py but
agrees with this file, the disagreement is one of these.

- On 3.11 only, `setdefault(key, {})` on a plain dict, for a key whose ==
  may run code, is a lookup and then a store: a key's == or hash runs twice
  where the rules run it once.  3.11's own dict.setdefault stores such a
  key into a table of str keys when its == replaced the table during the
  lookup, so the module keeps clear of it there.

Remove a departure here once the module is mended.
"""

import builtins
import sys

from merge_model import _equivalent, _require

_MISSING = object()
# Each departure by name, to switch off one at a time when sorting findings.
DEPARTURES = {"setdefault"} if sys.version_info[:2] == (3, 11) else set()
_PLAIN = (str, int, float, bool, type(None))


def _compares_quietly(key):
    """The module's own test: a plain scalar, or one of the reader's scalar
    classes with its base's == and hash."""
    kind = type(key)
    if kind in _PLAIN:
        return True
    base = next((cls for cls in kind.__mro__ if cls.__module__ in ("builtins", "datetime")), None)
    return (kind.__module__.startswith("ruamel.yaml.") and base is not None
            and kind.__eq__ is base.__eq__ and kind.__hash__ is base.__hash__)


def _resolve(name):
    namespace = globals()
    found = namespace.get(name, _MISSING)
    if found is _MISSING and "asked_twice" in DEPARTURES:
        found = namespace.get(name, _MISSING)
    if found is _MISSING:
        found = getattr(builtins, name, _MISSING)
    if found is _MISSING:
        raise NameError(f"name '{name}' is not defined")
    return found


def merge_dict(source, destination, merge_list_items=True):
    """Merge two nested dict/list structures."""
    _require(source, "source", dict)
    _require(destination, "destination", dict)
    if not source:
        return destination
    for key, value in source.items():
        if isinstance(value, dict):
            if type(destination) is dict and "setdefault" in DEPARTURES and not _compares_quietly(key):
                node = dict.get(destination, key, _MISSING)
                if node is _MISSING:
                    node = {}
                    destination[key] = node
            else:
                node = destination.setdefault(key, {})
            if node is None:
                destination[key] = value
            else:
                _resolve("merge_dict")(value, node, merge_list_items)
        elif isinstance(value, list):
            if key not in destination:
                destination[key] = value
                continue
            if isinstance(destination[key], list):
                for item in list(value):
                    if "target_first" in DEPARTURES:
                        target = destination[key]
                        _resolve("merge_list_item")(item, target, merge_list_items)
                    else:
                        _resolve("merge_list_item")(item, destination[key], merge_list_items)
        else:
            destination[key] = value
    return destination


def merge_list_item(source_item, destination, merge_list_items=True):
    """Merge item into list."""
    _require(destination, "destination", list)
    if isinstance(source_item, dict) and merge_list_items:
        for dest_item in destination:
            if isinstance(dest_item, dict) and _equivalent(source_item, dest_item):
                _resolve("merge_dict")(source_item, dest_item, merge_list_items)
                return None
    elif source_item in destination:
        return None
    destination.append(source_item)
    return None
