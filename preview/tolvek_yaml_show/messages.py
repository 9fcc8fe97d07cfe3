"""What the command says on standard error: each failure in the terms of
the files the user wrote (the file, the line and column where the reader
has them, the key, the file that set a value), secrets masked."""

import datetime
import re
import subprocess
import sys

from . import PROG
from .history import dotted
from .watch import _ABSENT

MASK = "********"
# The module's note on an error of a file named directly.
FILE_NOTE = "while loading file: "
MAPPING_NEEDED = "a mapping (key: value)"
NO_DOCUMENT = "the file is empty or holds only comments; its top level must be " + MAPPING_NEEDED
NOT_A_MAPPING = "the top level is {}; it must be " + MAPPING_NEEDED
CLASH = "{} is a mapping here, but {}; a mapping merges only into a mapping"
VAULT_MISSING = "cannot decrypt the !vault value: ansible-vault is not on PATH (install it with {})"
VAULT_FAILED = "ansible-vault could not decrypt the !vault value (exit status {})"
VAULT_NO_HOST = (
    "cannot decrypt the !vault value: {} (the host tool's tolvek_validate must be importable)"
)
VAULT_INSTALL = "pip install 'tolvek-yaml[vault]'"


def warn(text):
    print(f"{PROG}: {text}", file=sys.stderr)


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


def kind_of(value):
    """The kind of a loaded value, as a YAML file's author names it."""
    if value is None:
        return "null"
    if isinstance(value, dict):
        return "a mapping"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, bool) or type(value).__name__ == "ScalarBoolean":
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, (datetime.date, datetime.datetime)):
        return "a date"
    return f"a value of type {type(value).__name__}"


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


def _top_node(path):
    """(found, position) of the file's top-level node, read again: found
    is False when the file holds no document at all."""
    from ruamel.yaml import YAML

    try:
        with open(path, "r") as file:
            node = YAML().compose(file.read())
    except Exception:
        return True, None
    if node is None:
        return False, None
    return True, _mark_position(getattr(node, "start_mark", None))


def _not_a_mapping(record):
    found, position = _top_node(record.path)
    if not found and record.document is None:
        return None, NO_DOCUMENT
    return position, NOT_A_MAPPING.format(kind_of(record.document))


def _clash(clash):
    found = kind_of(clash.found)
    if clash.origin is not None:
        setter = f"{clash.origin.path} set it to {found}"
    else:
        setter = f"it holds {found}"
    return clash.position, CLASH.format(dotted(clash.path), setter)


def _vault(error, record):
    position = _mark_position(record.error_mark)
    if isinstance(error, FileNotFoundError) and getattr(error, "filename", None) == "ansible-vault":
        return position, VAULT_MISSING.format(VAULT_INSTALL)
    if isinstance(error, subprocess.CalledProcessError):
        return position, VAULT_FAILED.format(error.returncode)
    if isinstance(error, ModuleNotFoundError) and (error.name or "").startswith("tolvek_validate"):
        return position, VAULT_NO_HOST.format(error)
    return None


def _in_user_terms(error, record):
    """(position, text) for the failures that the loader reports in its
    own terms, or None."""
    if record is None or record.error is not error:
        return None
    if record.clash is not None and isinstance(error, TypeError):
        return _clash(record.clash)
    if record.in_vault:
        return _vault(error, record)
    if isinstance(error, TypeError) and record.document is not _ABSENT:
        return _not_a_mapping(record)
    return None


def _where(path, position):
    if path is None:
        return ""
    return f"{path}:{position[0]}:{position[1]}: " if position else f"{path}: "


def describe(error, path=None, record=None, conceal=str):
    """`PATH:LINE:COLUMN: text`, the parts known: the failure in the user's
    terms where it is one of those, else `Type: message`."""
    own = _in_user_terms(error, record) if path is not None else None
    if own is not None:
        position, text = own
        return _where(path, position) + conceal(text)
    text = conceal(_message(error))
    name = type(error).__name__
    where = _where(path, _position(error, record) if path is not None else None)
    return f"{where}{name}: {text}" if text else f"{where}{name}"


def failing_path(error):
    """The file named in the loader's note, if the error carries one."""
    for note in reversed(getattr(error, "__notes__", None) or []):
        if isinstance(note, str) and note.startswith(FILE_NOTE):
            return note[len(FILE_NOTE):]
    return None


def order_note(note):
    """One line for files of one walk whose order only a folder's listing
    decided."""
    files = ", then ".join(note.name(record) for record in note.records)
    return (
        f"{note.folder}: {dotted(note.path)} set by {files}; "
        "merged in the folder's listing order, which decided the value"
    )
