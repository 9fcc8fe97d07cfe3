"""What both fuzz targets share: the import set-up, the switch that arms
the hostile objects, and the runner that turns a disagreement into a
fuzzer crash (or, with TOLVEK_FUZZ_FINDINGS set, into a saved input).

The targets run under atheris with libFuzzer preloaded (see the Makefile's
fuzz section); the module's own coverage guides them.  Run alone, a target
replays the files named on its command line with its --show option, to
explain a saved input.
"""

import hashlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
for entry in (os.path.join(TOP, "tests"), os.path.join(TOP, "host")):
    if entry not in sys.path:
        sys.path.insert(0, entry)
# The module adds its log sink when first imported: keep it out of the way.
os.environ.setdefault("TOLVEK_OUTPUT_BASE_DIR", tempfile.mkdtemp(prefix="tolvek-fuzz-log-"))


def model_coverage(*modules):
    """Instruments the model's modules for atheris as they are imported, so
    that its Python branches guide the fuzzer too; TOLVEK_FUZZ_CXX_ONLY=1
    leaves them plain, so that libFuzzer's figures count the module's C++
    edges alone."""
    import contextlib

    import atheris

    if os.environ.get("TOLVEK_FUZZ_CXX_ONLY") == "1":
        return contextlib.nullcontext()
    return atheris.instrument_imports(include=list(modules))


class Switch:
    """Whether hostile objects act: only while a merge runs, never while
    the inputs are copied, described or released between the runs."""

    armed = False
    side = None  # the namespace whose merge runs: tolvek_yaml or merge_model


SWITCH = Switch()


class Disagreement(AssertionError):
    """The module and the model ended differently on one input."""


def report(data, message, kind="divergence", folder=None):
    """A disagreement: raised (a crash for libFuzzer), or, with
    TOLVEK_FUZZ_FINDINGS naming a folder, the input saved there under the
    disagreement's kind and the run goes on."""
    folder = folder or os.environ.get("TOLVEK_FUZZ_FINDINGS")
    if not folder:
        raise Disagreement(message)
    os.makedirs(folder, exist_ok=True)
    name = f"{kind}-{hashlib.sha1(data).hexdigest()[:16]}"
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        with open(path, "wb") as file:
            file.write(data)
        with open(path + ".txt", "w") as file:
            file.write(message + "\n")
        if kind != "known":  # known departures are many: saved silently
            sys.stderr.write(f"== finding {name}: {message.splitlines()[0]}\n")


def main(test_one_input, show):
    """`python TARGET --show FILE...` prints what the inputs decode to and
    how each side ends; anything else goes to libFuzzer."""
    if len(sys.argv) > 1 and sys.argv[1] == "--show":
        for path in sys.argv[2:]:
            with open(path, "rb") as file:
                show(file.read())
        return
    import atheris

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


def record_known(data, message):
    """A disagreement the model of known departures explains: saved in
    TOLVEK_FUZZ_FINDINGS or TOLVEK_FUZZ_KNOWN, else passed over."""
    folder = os.environ.get("TOLVEK_FUZZ_FINDINGS") or os.environ.get("TOLVEK_FUZZ_KNOWN")
    if folder:
        report(data, message, kind="known", folder=folder)
