"""The error of a file named directly leaves load_yaml_files as it was raised,
with one note (PEP 678) added that names the file's path; a note that cannot be
added is left out and the error goes on unchanged."""

import traceback

import pytest
import ruamel.yaml

import tolvek_yaml

load = tolvek_yaml.load_yaml_files


def note_for(path):
    return f"while loading file: {path}"


class NotesRefused(Exception):
    """Neither add_note (3.11 on) nor __notes__ (3.10) can be used."""

    @property
    def __notes__(self):
        raise RuntimeError("no notes here")

    def add_note(self, note):
        raise RuntimeError("no notes here")


def with_notes(error, notes):
    error.__notes__ = notes
    return error


RAISED = {
    # the error the merge raises, the notes it must leave with ("NOTE": ours)
    "plain": (lambda: ValueError("boom"), ["NOTE"]),
    "base exception": (lambda: KeyboardInterrupt("boom"), ["NOTE"]),
    "noted before": (lambda: with_notes(ValueError("boom"), ["earlier"]), ["earlier", "NOTE"]),
    "notes not a list": (lambda: with_notes(ValueError("boom"), ("earlier",)), ("earlier",)),
    "notes refused": (lambda: NotesRefused("boom"), None),
}


@pytest.mark.parametrize("make, notes", RAISED.values(), ids=RAISED)
def test_the_error_of_a_named_file_gains_only_a_note(write, monkeypatch, make, notes):
    raised = make()

    def merge_dict(source, destination, *rest):
        if "bad" in source:
            raise raised
        return destination

    monkeypatch.setattr(tolvek_yaml, "merge_dict", merge_dict)
    good, bad = write("good.yaml", "good: 1\n"), write("conf/bad.yaml", "bad: 1\n")
    with pytest.raises(BaseException) as excinfo:
        load([good, bad, good])
    error = excinfo.value
    assert error is raised and str(error) == "boom"
    assert error.__context__ is None and error.__cause__ is None
    # the traceback still starts where the error was raised
    assert traceback.extract_tb(error.__traceback__)[-1].name == "merge_dict"
    if notes is not None:
        expected = [note_for(bad) if note == "NOTE" else note for note in notes]
        assert error.__notes__ == (tuple(expected) if isinstance(notes, tuple) else expected)


def test_a_reader_error_is_the_readers_own_with_the_note(write):
    path = write("conf/bad.yaml", "a: b: c\n")
    with pytest.raises(Exception) as by_hand:
        ruamel.yaml.YAML().load("a: b: c\n")
    with pytest.raises(Exception) as excinfo:
        load([path])
    error = excinfo.value
    assert (type(error), str(error)) == (type(by_hand.value), str(by_hand.value))
    assert error.__notes__ == [note_for(path)]
    innermost = traceback.extract_tb(error.__traceback__)[-1]
    expected = traceback.extract_tb(by_hand.value.__traceback__)[-1]
    assert (innermost.filename, innermost.name) == (expected.filename, expected.name)


def test_errors_that_are_not_a_file_s_get_no_note(write, tmp_path, warnings_logged):
    # a walked file is logged by its bare name, as ever; a path that is not
    # a str is refused before any file is opened
    write("tree/bad.yaml", "a: b: c\n")
    assert load([str(tmp_path / "tree")]) == {}
    assert warnings_logged == ["Could not load file: bad.yaml"]
    with pytest.raises(TypeError) as excinfo:
        load([tmp_path / "tree" / "bad.yaml"])
    assert not hasattr(excinfo.value, "__notes__")
