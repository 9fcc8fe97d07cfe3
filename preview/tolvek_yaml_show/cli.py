"""The command line: arguments, the loader's import, one load watched,
the output and the exit status.

Standard error gets one line for each path that names neither a file nor a
directory (`PATH: no such file or directory`), for each walked file the
loader skipped, with the reason (`skipped PATH: ...`), and for each value
that files of one walked folder set in turn (`FOLDER: KEY set by a.yaml,
then b.yaml; ...`).  A file named directly that fails ends the command
with one line naming the file, the position where the reader gives one,
and what went wrong.

Exit status: 0 printed; 1 a file named directly failed, or the loader
could not be imported (nothing printed); 2 usage error; 3 the key of
--explain is not in the loaded configuration; 4 --strict and a path was
missing or a file skipped.  When the reader of the output goes away
(`| head`), the command ends as the shell expects of a closed pipe, by
SIGPIPE, without a message.
"""

import argparse
import os
import signal
import sys
import traceback

from . import PROG, version
from .history import History, print_history, resolve
from .messages import warn

EXIT_FAILED = 1  # 2: usage errors, from argparse
EXIT_NO_SUCH_KEY = 3
EXIT_STRICT = 4
HOST_MODULES = ("tolvek_init", "tolvek_validate")
LOG_FOLDER = "tolvek_init_log"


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
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    args = parser.parse_args(argv)
    if args.explain is not None:
        try:
            args.history = History(args.explain)
        except ValueError as error:
            parser.error(f"--explain: {error}")
    else:
        args.history = None
    return args


def print_traceback(error, conceal=str):
    text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    if sys.version_info < (3, 11):  # notes are printed from 3.11 on
        text += "".join(f"{note}\n" for note in getattr(error, "__notes__", None) or [])
    sys.stderr.write(conceal(text))


def import_loader(args):
    """The module, or None once the reason it cannot be imported is told.
    Its import adds the tool's log file under settings.OUTPUT_BASE_DIR."""
    try:
        import tolvek_yaml
    except ImportError as error:
        if args.traceback:
            print_traceback(error)
        if (error.name or "").split(".")[0] in HOST_MODULES:
            warn(f"{error} (the host tool's tolvek_init and tolvek_validate must be importable)")
        else:
            warn(str(error))
        return None
    except OSError as error:
        if args.traceback:
            print_traceback(error)
        conf = sys.modules.get("tolvek_init.conf")
        base = getattr(getattr(conf, "settings", None), "OUTPUT_BASE_DIR", None)
        folder = os.path.join(str(base), LOG_FOLDER) if base is not None else error.filename
        warn(f"cannot write the log folder {folder}: {error.strerror or error}")
        return None
    return tolvek_yaml


def quiet_default_log():
    """The loader's warnings go to the tool's log file only: the command
    reports skipped files itself, with their path and reason."""
    from loguru import logger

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
    from .messages import Concealer, describe, failing_path

    conceal = Concealer(watch.secrets, args.show_secrets)
    if args.traceback:
        print_traceback(error, conceal)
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
    module = import_loader(args)
    if module is None:
        return EXIT_FAILED

    from .messages import Concealer, describe, order_note
    from .render import UNKNOWN_ORIGIN, Origins, Output, as_commented
    from .watch import LoadWatch

    paths = list(args.paths)
    quiet_default_log()
    # ansible-vault's own Python warnings (two lines per "!vault" value with
    # some releases of its dependencies) say nothing about the files; its
    # errors still reach standard error.  A setting of the user's stands.
    os.environ.setdefault("PYTHONWARNINGS", "ignore")
    missing = report_missing(paths)

    def on_skip(record):
        conceal = Concealer(watch.secrets, args.show_secrets)
        reason = record.skipped
        if isinstance(reason, BaseException):
            warn("skipped " + describe(reason, record.path, record, conceal))
        else:
            warn(f"skipped {record.path}: {reason}")

    watch = LoadWatch(module, args.history, on_skip)
    try:
        result = watch.load(paths)
    except Exception as error:
        return fail(error, args, watch)
    notes = watch.order_notes
    # a folder given twice is walked twice, alike
    for line in dict.fromkeys(order_note(note) for note in notes):
        warn(line)

    end_quietly_on_closed_pipe()
    output = Output(args.show_secrets)
    status = 0
    if args.history is not None:
        print_history(args.history, result, output, args.json, notes)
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
