"""Cases the fuzz targets (fuzz/) found, cut down by hand: the module
against the plain-Python model of the merge rules, and the module under
the sanitizer runtime.  Each one's input is also a seed of its target
(fuzz/corpus/)."""

import os
import sys

import pytest

import merge_model
import tolvek_yaml

SIDES = [tolvek_yaml, merge_model]


# ---- how often the rules ask a key for its hash and its == ----------------------


class Counted:
    """A key that notes each hash and == asked of it in `log`, and is equal
    to the text it stands for."""

    def __init__(self, text, log):
        self.text, self.log = text, log

    def __hash__(self):
        self.log.append("hash")
        return hash(self.text)

    def __eq__(self, other):
        self.log.append("eq")
        return self.text == (other.text if isinstance(other, Counted) else other)

    def __repr__(self):
        return f"Counted({self.text!r})"


def asked(side, make_inputs):
    """(result, what the keys were asked) of merge_dict on fresh inputs."""
    log = []
    source, destination = make_inputs(log)
    side.merge_dict(source, destination)
    return repr(destination), log


SETDEFAULT = pytest.mark.xfail(
    sys.version_info[:2] == (3, 11), strict=True,
    reason="on 3.11 a key whose == may run code takes setdefault as a lookup and a store, "
           "clear of 3.11's own dict.setdefault: the hash is asked twice")

ASKED = [
    pytest.param(lambda log: ({Counted("k", log): {"x": 1}}, {}), id="mapping_under_a_new_key",
                 marks=SETDEFAULT),
    pytest.param(lambda log: ({Counted("k", log): {"x": 1}}, {"other": 0}), id="beside_other_keys",
                 marks=SETDEFAULT),
    pytest.param(lambda log: ({Counted("k", log): {"x": 1}}, {"k": {"y": 2}}), id="mapping_under_a_present_key"),
    pytest.param(lambda log: ({Counted("k", log): 1}, {}), id="scalar_under_a_new_key"),
    pytest.param(lambda log: ({Counted("k", log): [1]}, {"k": [2]}), id="sequence_under_a_present_key"),
]


@pytest.mark.parametrize("make_inputs", ASKED)
def test_a_key_is_asked_for_its_hash_and_eq_as_the_rules_ask(make_inputs):
    assert asked(tolvek_yaml, make_inputs) == asked(merge_model, make_inputs)


# ---- the sanitizer's fake stack ------------------------------------------------------

def test_a_shallow_merge_where_locals_live_on_a_fake_stack(run_python):
    # Without ASan the option is ignored and the merge runs as anywhere.
    options = os.environ.get("ASAN_OPTIONS", "")
    done = run_python(
        "import tolvek_yaml; print(tolvek_yaml.merge_dict({'a': {'b': 1}}, {}))",
        env={"ASAN_OPTIONS": f"{options}:detect_stack_use_after_return=1".lstrip(":")},
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "{'a': {'b': 1}}\n", "")
