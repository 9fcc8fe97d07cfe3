"""Prints the configuration that the tool would load from the given files
and directory trees: the merged result of `load_yaml_files`, as YAML with
the quoting of the files kept, or as JSON.

    tolvek-yaml-show [--json] [--origin | --explain KEY] [--show-secrets]
                     [--strict] [--traceback] PATH...
    tolvek-yaml-show --version | --help

--json          prints JSON (key order kept; dates in ISO form, other values
                JSON does not know as their text).
--origin        names, beside every leaf value, the file that set it: the
                file whose document supplied the value that won.  In YAML
                the name is an end-of-line comment (`port: 9090 # conf/site.yml`);
                for a block scalar (`|`, `>`) the comment stands on the line
                above it.  In JSON every leaf becomes
                {"value": ..., "origin": "conf/site.yml"}.  Leaves are
                scalars and empty mappings or lists.
--explain KEY   prints the history of one value instead of the whole
                result: every file, in load order, that set it, replaced it,
                merged into it or removed it, with the value it left, then
                the final value.  KEY is a dotted path (`app.listen.port`,
                `services.0.port`): a number indexes a list, and names a
                mapping key when the mapping has that number as a key.
                A step whose order only a folder's listing decided is
                marked `(in the listing order of FOLDER)`.
--show-secrets  prints `!vault` values in clear.  Without it each one shows
                as "********", in every output and in error messages.
--strict        after printing, fails (status 4) when a path was missing or
                a walked file was skipped.
--traceback     on failure, prints the traceback as well.
--version       prints the command's name and the package's version.

Files are named as the load reaches them: a path as given, or a walked
directory joined with the file's name.  A walked directory is merged in
the order the file system lists it, unsorted, as the loader does; when two
of its files set the one value and the later replaced what the earlier
set, standard error says so, naming the folder, the key and the files.

Layout: `cli` (the command line), `watch` (watching the load through the
module's namespace), `render` (the output), `history` (--explain) and
`messages` (what goes to standard error).  `--help` and `--version` need
neither the host tool's modules nor a log folder: the loader is imported
only once the arguments are read.
"""

PROG = "tolvek-yaml-show"
DISTRIBUTION = "tolvek-yaml"


def version():
    """The installed package's version; from a source tree, the version in
    its pyproject.toml."""
    from importlib import metadata

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        pass
    import os
    import re

    here = os.path.dirname(os.path.abspath(__file__))
    try:
        pyproject = os.path.join(here, os.pardir, os.pardir, "pyproject.toml")
        with open(pyproject, encoding="utf-8") as file:
            text = file.read()
    except OSError:
        return "unknown"
    project = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.MULTILINE | re.DOTALL)
    found = project and re.search(r'^version\s*=\s*"([^"]+)"', project.group(1), re.MULTILINE)
    return found.group(1) if found else "unknown"


def main(argv=None):
    from .cli import main as run

    return run(argv)
