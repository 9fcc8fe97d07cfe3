"""The merge model with the module's open, already known departures from
the rules written in, so that the merge target can tell a known departure
from a new one: where the module disagrees with tests/merge_model.py but
agrees with this file, the disagreement is one of these.

- `setdefault(key, {})` on a plain dict is a lookup and then a store: a
  key's == or hash runs twice where the rules run it once.
- Each item of a source sequence reads `destination[key]` before it looks
  `merge_list_item` up in the namespace.
- A name missing from the namespace is asked for twice before the
  builtins (seen only by a key of the namespace with an == of its own,
  which the merge target does not plant: see restore_namespaces there).

Remove a departure here once the module is mended.
"""

import builtins

from merge_model import _equivalent, _require

_MISSING = object()
# Each departure by name, to switch off one at a time when sorting findings.
DEPARTURES = {"setdefault", "target_first", "asked_twice"}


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
            if type(destination) is dict and "setdefault" in DEPARTURES:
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
