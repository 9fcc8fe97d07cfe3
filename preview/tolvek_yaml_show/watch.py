"""Watching one run of `load_yaml_files` through the module's namespace,
where the loader looks up its collaborators at each use: `merge_dict` is
wrapped to note which file stored what where, `VaultTag` to
know the values it decrypts as secrets, and the walk, the reader and the
logger to know which file is loading, what its document was and why it
failed.  What the loader returns is unchanged: every wrapper calls the
module's own function and only looks at what it did."""

_ABSENT = object()
UNKNOWN_KEY = "?"


class Secret(str):
    """Text that a "!vault" scalar decrypted to.  It stands where the plain
    string would, so it is named `str`: error texts that name a value's
    type read as they would without the preview."""

    __slots__ = ()


Secret.__name__ = Secret.__qualname__ = "str"


class FileRecord:
    """One file the loader reached, and how it went."""

    __slots__ = (
        "path", "index", "walk", "folders", "error", "error_mark", "in_vault", "document", "clash",
        "skipped",
    )

    def __init__(self, path, index, walk=None, folders=None):
        self.path = path
        self.index = index  # place in load order
        self.walk = walk  # which of the loader's walks found it, for a walked file
        # a walked file: the walk's own folder strings, from the path given
        # down to the file's folder; None for a file named directly
        self.folders = folders
        self.error = None  # the first failure seen while it loaded
        self.error_mark = None  # where a tag failed, when one did
        self.in_vault = False  # the failure came from decrypting a "!vault" value
        self.document = _ABSENT  # what the reader gave, when it was not a mapping
        self.clash = None  # a Clash, when a mapping met a value it cannot merge into
        self.skipped = None  # the reason, once the loader has skipped it


class Clash:
    """A mapping of the file met, at `path`, a value that is neither a
    mapping nor null: the module refuses to merge into it."""

    __slots__ = ("path", "found", "origin", "position")

    def __init__(self, path, found, origin, position):
        self.path = path  # keys from the top
        self.found = found  # the value already there
        self.origin = origin  # FileRecord of the file that set it, or None
        self.position = position  # (line, column) of the key in the file, from 1, or None


class OrderNote:
    """Files of one walk that set the same value, where only the listing
    order of `folder` put one after the other."""

    __slots__ = ("folder", "path", "records")

    def __init__(self, folder, path):
        self.folder = folder
        self.path = path
        self.records = []

    def add(self, record):
        if record not in self.records:
            self.records.append(record)
            self.records.sort(key=lambda r: r.index)

    def name(self, record):
        """The file's name below the folder."""
        if not record.path.startswith(self.folder):
            return record.path
        # the walk joins a folder as given, a separator and a name
        return record.path[len(self.folder):].lstrip("/\\") or record.path


def listing_folder(earlier, later):
    """The folder whose listing order alone put `earlier` before `later`,
    or None when that order came from the paths given or from the walk's
    own rule (a folder's files before its subfolders)."""
    if earlier.walk is None or earlier.walk != later.walk:
        return None
    if earlier.folders is later.folders or earlier.folders == later.folders:
        return earlier.folders[-1]  # two files of one folder
    common = 0
    for mine, theirs in zip(earlier.folders, later.folders):
        if mine != theirs:
            break
        common += 1
    if common == len(earlier.folders) or common == len(later.folders):
        return None  # one is in the folder the other's subfolder is in: files come first
    return earlier.folders[common - 1]  # two subfolders of one folder


def _same(one, other):
    try:
        return type(one) is type(other) and bool(one == other)
    except Exception:
        return False


def _key_position(mapping, key):
    """(line, column), from 1, of `key` in the file the mapping was read
    from, when the reader kept it."""
    try:
        line, column = mapping.lc.key(key)
    except Exception:
        return None
    if isinstance(line, int) and isinstance(column, int):
        return line + 1, column + 1
    return None


def _entries_below(value):
    """(container, key, value) for each entry of the mappings and lists in
    `value`, each container once, however often it is reached."""
    seen, pending = set(), [value]
    while pending:
        node = pending.pop()
        if not isinstance(node, (dict, list)) or id(node) in seen:
            continue
        seen.add(id(node))
        entries = node.items() if isinstance(node, dict) else enumerate(node)
        for key, inner in list(entries):
            yield node, key, inner
            pending.append(inner)


class _Frame:
    __slots__ = ("path", "source", "destination", "entries", "cursor")

    def __init__(self, path, source, destination, entries=None):
        self.path = path  # keys from the top to `destination`
        self.source = source
        self.destination = destination
        # a merge_dict's (key, value, value before, length of a list before)
        self.entries = entries
        self.cursor = 0  # the entry that the nested calls have reached


class Recorder:
    """Wraps the module's `merge_dict` and notes, for every store into the
    tree, the file being merged: `origin[(id(container), key)]`, the key of
    a mapping or the index of a list, gives its FileRecord.

    `merge_list_item` stays the module's own, so that lists are merged at
    the module's pace: what it appends is found afterwards at the end of
    the list, and what it merges into an item comes back here through
    `merge_dict`.  The merge itself stays the module's; the wrapper only
    looks at what each call changed."""

    def __init__(self, merge_dict_impl, history=None):
        self.merge_dict_impl = merge_dict_impl
        self.history = history
        self.origin = {}
        self.order_notes = {}  # (walk, folder, path) -> OrderNote
        # Containers replaced later must not die: a new one could reuse
        # their id and inherit their notes.
        self._held = {}
        self._frames = []
        self._stores = []  # (id(container), key) stored by the current document
        self._positions = {}  # id(list) -> [list, {id(item): index}, items mapped]
        self.record = None  # the FileRecord of the file being loaded

    def _note(self, container, key):
        self._held[id(container)] = container
        self.origin[(id(container), key)] = self.record
        self._stores.append((id(container), key))

    def _note_whole(self, container, key, value):
        """`value`, stored under `key`, came whole from the current file."""
        self._note(container, key)
        for node, inner_key, _inner in _entries_below(value):
            self._note(node, inner_key)

    def _setters(self, container, key, before):
        """The files that set what a store under `key` replaces."""
        found = []
        own = self.origin.get((id(container), key))
        if own is not None:
            found.append(own)
        for node, inner_key, _inner in _entries_below(before):
            setter = self.origin.get((id(node), inner_key))
            if setter is not None and setter not in found:
                found.append(setter)
        return found

    def _replacing(self, container, path, key, before, value):
        """Before a store that replaces `before`: note each earlier file of
        the same walk whose value only the listing order let this one
        replace."""
        if self.record.walk is None or _same(before, value):
            return
        for setter in self._setters(container, key, before):
            if setter is self.record:
                continue
            folder = listing_folder(setter, self.record)
            if folder is None:
                continue
            full = path + (key,)
            place = (self.record.walk, folder, full)
            note = self.order_notes.get(place)
            if note is None:
                note = self.order_notes[place] = OrderNote(folder, full)
            note.add(setter)
            note.add(self.record)

    def _position(self, items, item):
        """The first index of `item` itself in the list `items`, or None.
        Lists only grow at the end while they load, so the items are mapped
        once each; a list changed in another way is mapped anew."""
        known = self._positions.get(id(items))
        if known is None or known[0] is not items:
            known = self._positions[id(items)] = [items, {}, 0]
        where = known[1]
        index = where.get(id(item))
        if index is None and known[2] < len(items):
            for index in range(known[2], len(items)):
                where.setdefault(id(items[index]), index)
            known[2] = len(items)
            index = where.get(id(item))
        if index is None:
            return None
        if index < len(items) and items[index] is item:
            return index
        where.clear()
        for index, each in enumerate(items):
            where.setdefault(id(each), index)
        known[2] = len(items)
        return where.get(id(item))

    def _child_path(self, source, destination):
        """The path of a nested call's destination, from its caller's frame:
        the caller's entries are walked in order, so the entry it is at is
        found from where the last nested call left it.  A call on an item
        of a list is the module's `merge_list_item` merging into the item
        `destination` of the list that entry met."""
        if not self._frames:
            return ()
        parent = self._frames[-1]
        entries = parent.entries
        if entries is None:
            return parent.path + (UNKNOWN_KEY,)
        for index in range(parent.cursor, len(entries)):
            key, value, before, _size = entries[index]
            if value is source:
                parent.cursor = index
                return parent.path + (key,)
            if isinstance(value, list) and isinstance(before, list):
                position = self._position(before, destination)
                if position is not None:
                    parent.cursor = index
                    return parent.path + (key, position)
        return parent.path + (UNKNOWN_KEY,)

    def merge_dict(self, source, destination, merge_list_items=True):
        # the loader's own call, one per document
        document = not self._frames
        if document:
            self._stores = []
            if self.history is not None:
                self.history.before(destination)
            if not isinstance(source, dict) and self.record is not None:
                self.record.document = source
        entries = None
        if isinstance(source, dict) and isinstance(destination, dict):
            entries = []
            for key, value in source.items():
                before = destination[key] if key in destination else _ABSENT
                size = len(before) if isinstance(value, list) and isinstance(before, list) else 0
                entries.append((key, value, before, size))
        parent = self._frames[-1] if self._frames else None
        path = self._child_path(source, destination)
        frame = _Frame(path, source, destination, entries)
        self._frames.append(frame)
        failed = True
        try:
            result = self.merge_dict_impl(source, destination, merge_list_items)
            failed = False
            return result
        except BaseException as error:
            record = self.record
            if record is not None and record.error is None:
                if document:
                    record.error = error
                if record.clash is None and parent is not None and parent.entries is not None:
                    if isinstance(source, dict) and not isinstance(destination, dict):
                        key = path[-1]
                        record.clash = Clash(
                            path,
                            destination,
                            self.origin.get((id(parent.destination), key)),
                            _key_position(parent.source, key),
                        )
            raise
        finally:
            self._frames.pop()
            if entries is not None:
                self._note_entries(frame, entries, failed)
            if document and self.history is not None:
                self.history.after(destination, self.record, self._stores)

    def _note_entries(self, frame, entries, failed):
        """Notes what one merge_dict call stored, entry by entry.  When the
        call failed, only what the destination shows was stored is noted:
        the entries after the one that failed were never reached."""
        destination = frame.destination
        for key, value, before, size in entries:
            if isinstance(value, list) and isinstance(before, list):
                # the items merge_list_item appended; those it merged into
                # an item were noted by the nested merge_dict
                for position in range(size, len(before)):
                    self._note_whole(before, position, before[position])
                continue
            if failed and not _stored(destination, key, value, before):
                continue
            if isinstance(value, dict):
                if before is None:
                    self._replacing(destination, frame.path, key, before, value)
                    self._note_whole(destination, key, value)
                elif before is _ABSENT:
                    self._note(destination, key)  # the new mapping made for it
                # merged into an existing mapping: the nested call notes it
            elif isinstance(value, list):
                if before is _ABSENT:
                    self._note_whole(destination, key, value)
                # a list meeting anything but a list is dropped
            else:
                if before is not _ABSENT:
                    self._replacing(destination, frame.path, key, before, value)
                self._note(destination, key)


def _stored(destination, key, value, before):
    """Whether a merge_dict that failed got as far as storing `value`
    under `key`: what it stores there is `value` itself, or a new mapping
    for a mapping the destination lacked."""
    try:
        if key not in destination:
            return False
        if isinstance(value, dict) and before is _ABSENT:
            return True
        return before is not value and destination[key] is value
    except Exception:
        return False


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
    values are secrets and why a file failed."""

    BOUND = ("os", "yaml", "logger", "VaultTag", "merge_dict")

    def __init__(self, module, history=None, on_skip=None):
        self.module = module
        self.history = history
        self.on_skip = on_skip  # on_skip(record), when the loader skips a file
        self.files = []
        self.secrets = set()
        self.recorder = None
        self._originals = {}
        self._walks = 0

    @property
    def skipped(self):
        return [record for record in self.files if record.skipped is not None]

    @property
    def order_notes(self):
        return list(self.recorder.order_notes.values()) if self.recorder else []

    def load(self, paths):
        names = vars(self.module)
        self._originals = {name: names[name] for name in self.BOUND}
        os_module, yaml_package = self._originals["os"], self._originals["yaml"]
        self.recorder = Recorder(self._originals["merge_dict"], self.history)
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
        }
        try:
            for name, value in stand_ins.items():
                setattr(self.module, name, value)
            return self.module.load_yaml_files(paths)
        finally:
            for name, value in self._originals.items():
                setattr(self.module, name, value)

    def _begin(self, path, walk=None, folders=None):
        record = FileRecord(path, len(self.files), walk, folders)
        self.files.append(record)
        self.recorder.record = record

    def _failed(self, error, mark=None, in_vault=False):
        record = self.recorder.record
        if record is not None and record.error is None:
            record.error, record.error_mark, record.in_vault = error, mark, in_vault

    # os.path.isfile: true for a file named directly, which loads next
    def _isfile(self, path):
        answer = self._originals["os"].path.isfile(path)
        if answer:
            self._begin(path)
        return answer

    # os.walk: each file name, as the loader takes it, begins that file
    def _walk(self, top, *args, **kwargs):
        os_module = self._originals["os"]
        self._walks += 1
        # the folders from `top` down, as the walk names them (it joins a
        # folder and a subfolder's name with os.path.join)
        chains = {}
        for directory, subdirs, files in os_module.walk(top, *args, **kwargs):
            chain = chains.get(directory)
            if chain is None:
                chain = (top,) if directory == top else (top, directory)
            for subdir in subdirs:
                try:
                    chains[os_module.path.join(directory, subdir)] = chain + (
                        os_module.path.join(directory, subdir),
                    )
                except TypeError:
                    pass
            yield directory, subdirs, self._walked_files(directory, files, self._walks, chain)

    def _walked_files(self, directory, files, walk, chain):
        sep = self._originals["os"].path.sep
        for name in files:
            try:
                path = directory + sep + name
            except TypeError:  # a bytes walk; the loader fails on it too
                path = repr(name)
            self._begin(path, walk, chain)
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
            self._failed(error, getattr(node, "start_mark", None), in_vault=True)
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
