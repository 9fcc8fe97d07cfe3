"""The console script tolvek-yaml-show: the merged result as YAML or JSON, the file each
leaf came from, the history of one value, masked secrets, and how missing paths,
skipped files, failures, a folder's listing order and a closed output pipe are reported."""

import importlib.metadata
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from ruamel.yaml import YAML

ROOT = Path(__file__).resolve().parent.parent
# pip puts the console script beside the environment's interpreter; the
# module path of the test run makes it run the working tree's code.
SCRIPT = shutil.which("tolvek-yaml-show", path=os.path.dirname(sys.executable))
# The demo's secret is encrypted with this password.
DEMO_ENV = {"INVENTORY_DB_USER": "inventory_app", "TOLVEK_VAULT_PASSWORD": "tolvek-demo"}
EXAMPLE_PATHS = ["config/base.yaml", "config/site.yml", "config/overrides"]
SECRET, MASK = "s3cr3t-demo-password", "********"

EXAMPLE_RESULT = {
    "app": {
        "name": "inventory",
        "log_level": "warning",
        "listen": {"host": "0.0.0.0", "port": 9090},
        "data_dirs": ["/var/lib/inventory", "/srv/inventory"],
        "limits": {"requests_per_minute": 1200},
    },
    "services": [
        {"name": "db", "host": "db.internal", "port": 5432, "options": {"pool": 20}},
        {"name": "cache", "host": "cache.internal", "port": 6379},
        {"name": "queue", "host": "mq.internal", "port": 5672},
        {"name": "cache", "port": 6380},
    ],
    "features": ["search", "export", "audit"],
    "database": {"user": "inventory_app", "password": MASK},
}

BASE, SITE = "config/base.yaml", "config/site.yml"
TUNING, SECRETS = "config/overrides/production/tuning.yaml", "config/overrides/secrets.yaml"
# Merged scalars are the later file's objects even when equal: site.yml's
# db entry is merged into base.yaml's, so its `name` is site.yml's.
EXAMPLE_ORIGINS = {
    ("app", "name"): BASE,
    ("app", "log_level"): SITE,
    ("app", "listen", "host"): BASE,
    ("app", "listen", "port"): SITE,
    ("app", "data_dirs", 0): BASE,
    ("app", "data_dirs", 1): SITE,
    ("app", "limits", "requests_per_minute"): TUNING,
    ("services", 0, "name"): SITE,
    ("services", 0, "host"): BASE,
    ("services", 0, "port"): BASE,
    ("services", 0, "options", "pool"): SITE,
    ("services", 1, "name"): BASE,
    ("services", 1, "host"): BASE,
    ("services", 1, "port"): BASE,
    ("services", 2, "name"): SITE,
    ("services", 2, "host"): SITE,
    ("services", 2, "port"): SITE,
    ("services", 3, "name"): TUNING,
    ("services", 3, "port"): TUNING,
    ("features", 0): BASE,
    ("features", 1): BASE,
    ("features", 2): SITE,
    ("database", "user"): SECRETS,
    ("database", "password"): SECRETS,
}


@pytest.fixture
def show(run_child):
    """show(*args, env=...) runs the command in tmp_path; returns the
    completed process (text output captured)."""

    if SCRIPT is None:
        pytest.fail(f"no tolvek-yaml-show beside {sys.executable}: install the package with pip")

    def run(*args, env=None):
        return run_child(*args, env=env, program=SCRIPT)

    return run


@pytest.fixture
def example(tmp_path):
    """A copy of the example configuration at tmp_path/config."""
    shutil.copytree(ROOT / "examples" / "config", tmp_path / "config")
    return tmp_path / "config"


def leaves(node, path=()):
    """{path: (value, origin)} of the JSON that --origin --json prints."""
    if isinstance(node, dict) and isinstance(node.get("origin"), str):
        return {path: (node["value"], node["origin"])}
    found = {}
    for key, value in node.items() if isinstance(node, dict) else enumerate(node):
        found.update(leaves(value, path + (key,)))
    return found


def shown_origins(process):
    assert process.returncode == 0, process.stderr
    return leaves(json.loads(process.stdout))


@pytest.mark.parametrize("json_output", [False, True], ids=["yaml", "json"])
def test_example_prints_the_merged_result(show, example, json_output):
    shown = show(*(["--json"] if json_output else []), *EXAMPLE_PATHS, env=DEMO_ENV)
    assert shown.returncode == 0 and shown.stderr == ""
    if json_output:
        data = json.loads(shown.stdout)
    else:
        data = YAML(typ="safe").load(shown.stdout)
        lines = shown.stdout.splitlines()
        assert '  name: "inventory"' in lines and "  log_level: 'warning'" in lines
    assert data == EXAMPLE_RESULT
    assert list(data) == list(EXAMPLE_RESULT) and list(data["app"]) == list(EXAMPLE_RESULT["app"])


# Every output, with the secret (the demo's "!vault" value) masked or shown;
# the "!env" value beside it is never masked.
OUTPUTS = {
    "yaml": [],
    "json": ["--json"],
    "origin": ["--origin"],
    "origin-json": ["--origin", "--json"],
    "explain": ["--explain", "database"],
    "explain-json": ["--explain", "database", "--json"],
}


@pytest.mark.parametrize("shown_in_clear", [False, True], ids=["masked", "show-secrets"])
@pytest.mark.parametrize("options", OUTPUTS.values(), ids=OUTPUTS)
def test_secrets_are_masked_in_every_output_unless_asked(show, example, options, shown_in_clear):
    flags = ["--show-secrets"] if shown_in_clear else []
    shown = show(*options, *flags, *EXAMPLE_PATHS, env=DEMO_ENV)
    assert shown.returncode == 0 and shown.stderr == ""
    assert "inventory_app" in shown.stdout
    assert (SECRET in shown.stdout) == shown_in_clear
    assert (MASK in shown.stdout) != shown_in_clear
    assert SECRET not in shown.stderr


def test_changing_one_file_moves_only_its_leaves(show, example):
    before = shown_origins(show("--origin", "--json", *EXAMPLE_PATHS, env=DEMO_ENV))
    assert {path: origin for path, (_, origin) in before.items()} == EXAMPLE_ORIGINS
    site = example / "site.yml"
    text = site.read_text()
    text = text.replace("app:\n", "app:\n  name: 'stock'\n", 1)
    text = text.replace("features: [export, audit]", "features: [export, audit, metrics]")
    site.write_text(text)

    after = shown_origins(show("--origin", "--json", *EXAMPLE_PATHS, env=DEMO_ENV))
    moved = {path for path in after if before.get(path) != after[path]}
    assert moved == {("app", "name"), ("features", 3)}
    assert after[("app", "name")] == ("stock", SITE) and after[("features", 3)] == ("metrics", SITE)
    assert set(before) <= set(after)


# A tree of two files and a directory.  The walked broken.yaml fails at
# `port` (a mapping merged into the scalar 8080): what it merged before that
# stays, named after it; `flag: true`, the same object as a.yaml's, is
# never reached and stays a.yaml's.
OWN_TREE = {
    "a.yaml": """\
        name: "demo"
        port: 80
        flag: true
        tags: [x, y]
        servers:
          - {name: web, port: 80}
          - {name: db}
        block: |
          line one
          line two
        empty: {}
        nothing: null
        """,
    "b.yml": """\
        port: 8080
        tags: [y, z]
        servers:
          - {name: db, port: 5432}
          - {name: web, port: 81}
        nothing: {fresh: 1, inner: [1, 2]}
        """,
    "conf.d/broken.yaml": """\
        extra: {k: 'v'}
        tags: [w]
        early: broken
        only: broken
        port: {nested: 1}
        flag: true
        late: never
        """,
    "conf.d/notes.txt": "not: yaml\n",
    "conf.d/sub/last.yml": "early: last\n",
}
OWN_ORIGINS = {
    ("name",): ("demo", "a.yaml"),
    ("port",): (8080, "b.yml"),
    ("flag",): (True, "a.yaml"),
    ("tags", 0): ("x", "a.yaml"),
    ("tags", 1): ("y", "a.yaml"),
    ("tags", 2): ("z", "b.yml"),
    ("tags", 3): ("w", "conf.d/broken.yaml"),
    ("servers", 0, "name"): ("web", "a.yaml"),
    ("servers", 0, "port"): (80, "a.yaml"),
    ("servers", 1, "name"): ("db", "b.yml"),
    ("servers", 1, "port"): (5432, "b.yml"),
    ("servers", 2, "name"): ("web", "b.yml"),
    ("servers", 2, "port"): (81, "b.yml"),
    ("block",): ("line one\nline two\n", "a.yaml"),
    ("empty",): ({}, "a.yaml"),
    ("nothing", "fresh"): (1, "b.yml"),
    ("nothing", "inner", 0): (1, "b.yml"),
    ("nothing", "inner", 1): (2, "b.yml"),
    ("extra", "k"): ("v", "conf.d/broken.yaml"),
    ("early",): ("last", "conf.d/sub/last.yml"),
    ("only",): ("broken", "conf.d/broken.yaml"),
}
OWN_YAML = """\
name: "demo" # a.yaml
port: 8080 # b.yml
flag: true # a.yaml
tags:
- x # a.yaml
- y # a.yaml
- z # b.yml
- w # conf.d/broken.yaml
servers:
- name: web # a.yaml
  port: 80 # a.yaml
- name: db # b.yml
  port: 5432 # b.yml
- name: web # b.yml
  port: 81 # b.yml
# a.yaml
block: |
  line one
  line two
empty: {} # a.yaml
nothing:
  fresh: 1 # b.yml
  inner:
  - 1 # b.yml
  - 2 # b.yml
extra:
  k: 'v' # conf.d/broken.yaml
early: last # conf.d/sub/last.yml
only: broken # conf.d/broken.yaml
"""


def test_origin_names_the_file_of_every_leaf(show, write):
    for name, text in OWN_TREE.items():
        write(name, text)
    paths = ["a.yaml", "b.yml", "conf.d"]
    as_json = show("--origin", "--json", *paths)
    assert shown_origins(as_json) == OWN_ORIGINS
    assert as_json.stderr == (
        "tolvek-yaml-show: skipped conf.d/broken.yaml:5:1: port is a mapping here, "
        "but b.yml set it to a number; a mapping merges only into a mapping\n"
    )

    as_yaml = show("--origin", *paths)
    assert as_yaml.returncode == 0 and as_yaml.stdout == OWN_YAML
    assert as_yaml.stderr == as_json.stderr



def users(names, field=None, value=None):
    lines = ["users:"]
    for name in names:
        lines.append(f"- name: u{name}")
        if field is not None:
            lines.append(f"  {field}: {value}")
    return "\n".join(lines) + "\n"


def test_origins_in_a_long_list_that_files_add_to_and_merge_into(show, write):
    # Long enough that the module merges it through its index: the users
    # a.yaml adds, b.yaml adds more and gives a's a role; c.yaml gives b's
    # a shell, and its last item, new, is appended after them.
    write("a.yaml", users(range(40)))
    write("b.yaml", users(range(40, 80)) + users(range(40), "role", "x").replace("users:\n", ""))
    write("c.yaml", users(range(40, 80), "shell", "sh") + "- name: last\n")
    shown = shown_origins(show("--origin", "--json", "a.yaml", "b.yaml", "c.yaml"))
    expected = {}
    for index in range(40):
        expected[("users", index, "name")] = (f"u{index}", "b.yaml")
        expected[("users", index, "role")] = ("x", "b.yaml")
    for index in range(40, 80):
        expected[("users", index, "name")] = (f"u{index}", "c.yaml")
        expected[("users", index, "shell")] = ("sh", "c.yaml")
    expected[("users", 80, "name")] = ("last", "c.yaml")
    assert shown == expected


# The demo's encrypted secret, as a "!vault" scalar to put in other files.
VAULT_SCALAR = "!vault |\n" + (ROOT / "examples/config/overrides/secrets.yaml").read_text().split(
    "!vault |\n", 1
)[1]

SCANNER_ERROR = "bad.yaml:1:5: ScannerError: mapping values are not allowed here"
# the reader's message holds the secret's text
DUPLICATE_KEY = (
    'duplicate.yaml:8:1: DuplicateKeyError: found duplicate key "password" with value "other" '
    '(original value: "{}") (while constructing a mapping at line 1, column 1)'
)
NOT_A_MAPPING = "the top level is {}; it must be a mapping (key: value)"
NO_DOCUMENT = (
    "the file is empty or holds only comments; its top level must be a mapping (key: value)"
)
CLASH = "{} is a mapping here, but {} set it to {}; a mapping merges only into a mapping"
FAILURE_FILES = {
    "good.yaml": "a: 1\nname: demo\n",
    "bad.yaml": "a: b: c\n",
    "walked/bad.yaml": "a: b: c\n",
    "empty.yaml": "",
    "comments.yaml": "# nothing set yet\n\n# (see base.yaml)\n",
    "list.yaml": "# servers\n- web\n- db\n",
    "scalar.yaml": "--- just text\n",
    "secret-document.yaml": "--- " + VAULT_SCALAR,
    "duplicate.yaml": f"password: {VAULT_SCALAR}password: other\n",
    "clash.yaml": "b: 2\nname:\n  first: x\n",
    "items.yaml": "srv:\n  - {name: x, opts: [1]}\n",
    "items-clash.yaml": "srv:\n  - name: x\n    opts: {tls: true}\n",
}
FAILURES = [
    # options, paths, exit status, last line of stderr after "tolvek-yaml-show: ",
    # traceback shown
    ([], ["good.yaml", "bad.yaml"], 1, SCANNER_ERROR, False),
    (["--traceback"], ["bad.yaml"], 1, SCANNER_ERROR, True),
    ([], ["empty.yaml"], 1, "empty.yaml: " + NO_DOCUMENT, False),
    ([], ["comments.yaml"], 1, "comments.yaml: " + NO_DOCUMENT, False),
    ([], ["list.yaml"], 1, "list.yaml:2:1: " + NOT_A_MAPPING.format("a list"), False),
    ([], ["scalar.yaml"], 1, "scalar.yaml:1:5: " + NOT_A_MAPPING.format("a string"), False),
    # a decrypted document is a plain str to the merge, as without the preview
    ([], ["secret-document.yaml"], 1,
     "secret-document.yaml:1:5: " + NOT_A_MAPPING.format("a string"), False),
    (["--traceback"], ["empty.yaml"], 1, "empty.yaml: " + NO_DOCUMENT, True),
    ([], ["good.yaml", "clash.yaml"], 1,
     "clash.yaml:2:1: " + CLASH.format("name", "good.yaml", "a string"), False),
    # an item merged into an equivalent one: the key path goes through its index
    ([], ["items.yaml", "items-clash.yaml"], 1,
     "items-clash.yaml:3:5: " + CLASH.format("srv.0.opts", "items.yaml", "a list"), False),
    ([], ["duplicate.yaml"], 1, DUPLICATE_KEY.format(MASK), False),
    (["--traceback"], ["duplicate.yaml"], 1, DUPLICATE_KEY.format(MASK), True),
    (["--show-secrets"], ["duplicate.yaml"], 1, DUPLICATE_KEY.format(SECRET), False),
    ([], ["walked"], 0, "skipped walked/" + SCANNER_ERROR, False),
    ([], [], 2, "error: ", False),
    (["--origin", "--explain", "a"], ["good.yaml"], 2, "error: argument --explain", False),
    (["--explain", "a..b"], ["good.yaml"], 2, "error: --explain: not a dotted key", False),
]


@pytest.mark.parametrize("options, paths, status, last_line, with_traceback", FAILURES)
def test_failures(show, write, options, paths, status, last_line, with_traceback):
    for name, text in FAILURE_FILES.items():
        write(name, text)
    shown = show(*options, *paths, env=DEMO_ENV)
    assert shown.returncode == status
    lines = shown.stderr.splitlines()
    expected = "tolvek-yaml-show: " + last_line
    assert lines[-1].startswith(expected) if status == 2 else lines[-1] == expected
    assert ("Traceback (most recent call last):" in lines) == with_traceback
    if with_traceback:
        # the loader's note, naming the file, is part of it
        assert f"while loading file: {paths[-1]}" in lines
    elif status != 2:  # argparse adds its usage
        assert len(lines) == 1
    if status:
        assert shown.stdout == ""
    assert (SECRET in shown.stderr) == ("--show-secrets" in options)


# The loader's own errors are left as they are: the traceback shows them.
@pytest.mark.parametrize(
    "paths, raised",
    [
        (["empty.yaml"], "Argument 'source' has incorrect type (expected dict, got NoneType)"),
        (["list.yaml"], "Argument 'source' has incorrect type (expected dict, got CommentedSeq)"),
        (["good.yaml", "clash.yaml"],
         "Argument 'destination' has incorrect type (expected dict, got str)"),
    ],
)
def test_the_traceback_keeps_the_loaders_own_error(show, write, paths, raised):
    for name, text in FAILURE_FILES.items():
        write(name, text)
    shown = show("--traceback", *paths)
    assert shown.returncode == 1
    assert f"TypeError: {raised}" in shown.stderr.splitlines()


# ---- ansible-vault -----------------------------------------------------------------

VAULT_FILE = "db:\n  password: " + VAULT_SCALAR
VAULT_FAILURES = {
    # how it fails: (environment, the command's line after its name and the path)
    "wrong password": (
        {"TOLVEK_VAULT_PASSWORD": "not-the-password"},
        ":2:13: ansible-vault could not decrypt the !vault value (exit status 1)",
    ),
    "not installed": (
        {"PATH": "no-programs-here"},
        ":2:13: cannot decrypt the !vault value: ansible-vault is not on PATH "
        "(install it with pip install 'tolvek-yaml[vault]')",
    ),
    # the host's tolvek_init alone on the path (set by the test)
    "no password module": (
        {},
        ":2:13: cannot decrypt the !vault value: No module named 'tolvek_validate' "
        "(the host tool's tolvek_validate must be importable)",
    ),
}


@pytest.mark.parametrize("walked", [False, True], ids=["named", "walked"])
@pytest.mark.parametrize("failure", VAULT_FAILURES)
def test_vault_failures_name_the_file_and_line(show, write, tmp_path, failure, walked):
    env, text = VAULT_FAILURES[failure]
    if failure == "no password module":
        shutil.copytree(ROOT / "host" / "tolvek_init", tmp_path / "host" / "tolvek_init")
        entries = os.environ["PYTHONPATH"].split(os.pathsep)
        kept = [os.path.abspath(entry) for entry in entries if Path(entry).name != "host"]
        env = {"PYTHONPATH": os.pathsep.join([*kept, str(tmp_path / "host")])}
    write("conf.d/vault.yaml", VAULT_FILE)
    write("conf.d/plain.yaml", "db: {host: h}\n")
    shown = show("conf.d" if walked else "conf.d/vault.yaml", env=dict(DEMO_ENV, **env))
    ours = [line for line in shown.stderr.splitlines() if line.startswith("tolvek-yaml-show: ")]
    if walked:
        assert (shown.returncode, shown.stdout) == (0, "db:\n  host: h\n")
        assert ours == ["tolvek-yaml-show: skipped conf.d/vault.yaml" + text]
    else:
        assert (shown.returncode, shown.stdout) == (1, "")
        assert ours == ["tolvek-yaml-show: conf.d/vault.yaml" + text]
    if failure == "wrong password":
        # ansible-vault's own message stays on standard error
        assert "Decryption failed" in shown.stderr
    else:
        assert shown.stderr.splitlines() == ours


def test_ansible_vaults_python_warnings_stay_off_stderr(show, write, tmp_path):
    programs = tmp_path / "programs"
    programs.mkdir()
    fake = programs / "ansible-vault"
    fake.write_text(
        f"#!{sys.executable}\n"
        "import sys, warnings\n"
        "warnings.warn('this cipher is deprecated')\n"
        "sys.stdin.read()\n"
        "print('plain', end='')\n"
    )
    fake.chmod(0o755)
    env = {name: value for name, value in os.environ.items() if name != "PYTHONWARNINGS"}
    alone = subprocess.run([fake], input="", capture_output=True, text=True, env=env, timeout=60)
    assert "UserWarning: this cipher is deprecated" in alone.stderr  # it does warn

    write("vault.yaml", VAULT_FILE)
    path = f"{programs}{os.pathsep}{os.environ['PATH']}"
    shown = show("--show-secrets", "vault.yaml", env={"PATH": path})
    assert (shown.returncode, shown.stderr, shown.stdout) == (0, "", "db:\n  password: plain\n")


# ---- the command without its loader -------------------------------------------------


@pytest.mark.parametrize("option", ["--version", "--help"])
@pytest.mark.parametrize("how", ["console-script", "source"])
def test_version_and_help_need_no_host_modules_and_no_log_folder(run_child, tmp_path, option, how):
    # no host stand-ins and no built module on the path; from source, not
    # even the installed packages (-S): the version comes from pyproject.toml
    env = {"PYTHONPATH": str(ROOT / "preview")}
    if how == "console-script":
        shown = run_child(option, env=env, program=SCRIPT)
    else:
        shown = run_child("-S", "-m", "tolvek_yaml_show", option, env=env)
    assert (shown.returncode, shown.stderr) == (0, "")
    if option == "--version":
        assert shown.stdout == f"tolvek-yaml-show {importlib.metadata.version('tolvek-yaml')}\n"
    else:
        assert shown.stdout.startswith("usage: tolvek-yaml-show [-h]")
        assert "--version" in shown.stdout
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("blocked", ["a file in its place", "read-only"])
def test_an_unwritable_log_folder_is_one_line(show, write, tmp_path, blocked):
    write("a.yaml", "a: 1\n")
    base = tmp_path / "state"
    if blocked == "read-only":
        if os.geteuid() == 0:
            pytest.skip("root writes into a read-only folder")
        base.mkdir()
        base.chmod(0o500)
        reason = "Permission denied"
    else:
        base.write_text("")
        reason = "Not a directory"
    shown = show("a.yaml", env={"TOLVEK_OUTPUT_BASE_DIR": str(base)})
    assert (shown.returncode, shown.stdout, shown.stderr) == (
        1,
        "",
        f"tolvek-yaml-show: cannot write the log folder {base}/tolvek_init_log: {reason}\n",
    )


# A tree with a missing path, skipped walked files, both or neither: the
# result prints and the status is 0, unless --strict.  bad.yaml fails in the
# reader; binary.yaml already in the read, where the loader is not watched.
TREE_WITH_PROBLEMS = {"good.yaml": "a: 1\n", "conf.d/ok.yaml": "b: 2\n", "conf.d/bad.yaml": "[1\n"}
MISSING = ["tolvek-yaml-show: missing.yaml: no such file or directory"]
SKIPPED = [
    "tolvek-yaml-show: skipped conf.d/bad.yaml:2:1: ParserError: expected ',' or ']', "
    "but got '<stream end>' (while parsing a flow sequence at line 1, column 1)",
    "tolvek-yaml-show: skipped conf.d/sub/binary.yaml: UnicodeDecodeError: ",
]
STRICT_CASES = [
    # paths, lines on stderr, output
    (["good.yaml"], [], "a: 1\n"),
    (["good.yaml", "missing.yaml"], MISSING, "a: 1\n"),
    (["good.yaml", "conf.d"], SKIPPED, "a: 1\nb: 2\n"),
    (["missing.yaml", "good.yaml", "conf.d"], MISSING + SKIPPED, "a: 1\nb: 2\n"),
]


@pytest.mark.parametrize("strict", [False, True], ids=["plain", "strict"])
@pytest.mark.parametrize("paths, reported, printed", STRICT_CASES)
def test_missing_paths_and_skipped_files(show, write, tmp_path, strict, paths, reported, printed):
    for name, text in TREE_WITH_PROBLEMS.items():
        write(name, text)
    (tmp_path / "conf.d" / "sub").mkdir()
    (tmp_path / "conf.d" / "sub" / "binary.yaml").write_bytes(b"c: \xff\xfe\n")
    shown = show(*(["--strict"] if strict else []), *paths)
    assert shown.stdout == printed
    lines = shown.stderr.splitlines()
    if strict and reported:
        assert shown.returncode == 4
        missing, skipped = "missing.yaml" in paths, 2 if "conf.d" in paths else 0
        assert lines.pop() == (
            f"tolvek-yaml-show: --strict: {missing:d} missing path(s), {skipped} skipped file(s)"
        )
    else:
        assert shown.returncode == 0
    # a line expected up to ": " is matched by its start
    assert [
        line[: len(expected)] if expected.endswith(": ") else line
        for line, expected in zip(lines, reported)
    ] == reported
    assert len(lines) == len(reported)


# ---- --explain --------------------------------------------------------------------

# Four layers: two named files, a walked directory and its subdirectory,
# whose broken.yaml sets db.port and then fails (a mapping meets a list).
LAYERS = {
    "one.yaml": """\
        db: {port: 5432, host: a}
        services:
          - {name: web, port: 80}
        gone: {inner: 1}
        codes: {200: ok}
        """,
    "two.yml": """\
        db: {port: 6432}
        services:
          - {name: web, opts: {tls: true}}
          - {name: api, port: 81}
        gone: 5
        """,
    "conf.d/three.yaml": "db: {port: 7432}\n",
    "conf.d/sub/broken.yaml": "db: {port: 8432}\nservices: {oops: 1}\n",
}
LAYER_PATHS = ["one.yaml", "two.yml", "conf.d"]
ONE, TWO, THREE, BROKEN = "one.yaml", "two.yml", "conf.d/three.yaml", "conf.d/sub/broken.yaml"
BROKEN_SKIPPED = (
    "tolvek-yaml-show: skipped conf.d/sub/broken.yaml:2:1: services is a mapping here, "
    "but one.yaml set it to a list; a mapping merges only into a mapping"
)
EXPLAINED = {
    # key: ([(file, action, value left, skipped)], final value or None when absent)
    "db.port": (
        [(ONE, "set", 5432, False), (TWO, "replaced", 6432, False),
         (THREE, "replaced", 7432, False), (BROKEN, "replaced", 8432, True)],
        8432,
    ),
    "db": (
        [(ONE, "set", {"port": 5432, "host": "a"}, False),
         (TWO, "merged", {"port": 6432, "host": "a"}, False),
         (THREE, "merged", {"port": 7432, "host": "a"}, False),
         (BROKEN, "merged", {"port": 8432, "host": "a"}, True)],
        {"port": 8432, "host": "a"},
    ),
    # an item merged by equivalence lists each file that merged into it
    "services.0": (
        [(ONE, "set", {"name": "web", "port": 80}, False),
         (TWO, "merged", {"name": "web", "port": 80, "opts": {"tls": True}}, False)],
        {"name": "web", "port": 80, "opts": {"tls": True}},
    ),
    "services.0.port": ([(ONE, "set", 80, False)], 80),
    "services.1": ([(TWO, "set", {"name": "api", "port": 81}, False)], {"name": "api", "port": 81}),
    "codes.200": ([(ONE, "set", "ok", False)], "ok"),
    "gone.inner": ([(ONE, "set", 1, False), (TWO, "removed", None, False)], None),
    "services.2": ([], None),
    "nope": ([], None),
}


@pytest.mark.parametrize("key", EXPLAINED)
def test_explain_gives_every_layer_in_load_order(show, write, key):
    for name, text in LAYERS.items():
        write(name, text)
    events, final = EXPLAINED[key]
    shown = show("--explain", key, "--json", *LAYER_PATHS)
    assert shown.returncode == (3 if final is None else 0)
    if not events:
        assert shown.stdout == ""
    else:
        data = json.loads(shown.stdout)
        assert data["key"] == key
        assert [
            (event["file"], event["action"], event.get("value"), event["skipped"])
            for event in data["history"]
        ] == events
        assert data.get("final") == final
    lines = shown.stderr.splitlines()
    assert lines[0] == BROKEN_SKIPPED
    absent = f"tolvek-yaml-show: {key}: not in the loaded configuration"
    assert lines[1:] == ([] if final is not None else [absent])


def test_explain_as_text(show, write):
    for name, text in LAYERS.items():
        write(name, text)
    shown = show("--explain", "db.port", *LAYER_PATHS)
    assert shown.returncode == 0
    assert shown.stdout == (
        "db.port\n"
        "  one.yaml                set       5432\n"
        "  two.yml                 replaced  6432\n"
        "  conf.d/three.yaml       replaced  7432\n"
        "  conf.d/sub/broken.yaml  replaced  8432  (the file failed after this and was skipped)\n"
        "  final                             8432\n"
    )


# ---- a folder's listing order --------------------------------------------------------

ORDER_NOTE = (
    "tolvek-yaml-show: conf.d: {} set by {}; "
    "merged in the folder's listing order, which decided the value"
)
LISTING_MARK = "(in the listing order of conf.d)"


def test_a_folders_listing_order_is_named_where_it_decided(show, write, tmp_path):
    """conf.d's files each set db.port, and db.host alike; its subfolders x
    and y each set mode.  The walk takes both in the order the file system
    lists them, which the test observes rather than assumes."""
    write("base.yaml", "db: {port: 0}\nmode: default\n")
    ports = {"a.yaml": 1, "b.yaml": 2, "c.yaml": 3}
    for name, port in ports.items():
        write(f"conf.d/{name}", f"db: {{port: {port}, host: h}}\n")
    write("conf.d/x/mode.yaml", "mode: x\n")
    write("conf.d/y/mode.yaml", "mode: y\n")
    listed = os.listdir(tmp_path / "conf.d")
    files = [name for name in listed if name in ports]
    folders = [name for name in listed if name in ("x", "y")]

    shown = show("--json", "base.yaml", "conf.d")
    # what the loader returns is what it always returns
    assert json.loads(shown.stdout) == {
        "db": {"port": ports[files[-1]], "host": "h"},
        "mode": folders[-1],
    }
    # base.yaml comes first by the paths given, and db.host is set alike
    notes = [
        ORDER_NOTE.format("db.port", ", then ".join(files)),
        ORDER_NOTE.format("mode", ", then ".join(f"{folder}/mode.yaml" for folder in folders)),
    ]
    assert shown.stderr.splitlines() == notes
    # walked again, the folder's order decides again; the second walk
    # follows the first by the paths given
    assert show("base.yaml", "conf.d", "conf.d").stderr.splitlines() == notes

    explained = show("--explain", "db.port", "base.yaml", "conf.d")
    steps = explained.stdout.splitlines()[1:-1]
    stepped = [step.split()[0] for step in steps]
    assert stepped == ["base.yaml"] + [f"conf.d/{name}" for name in files]
    assert [step.endswith(LISTING_MARK) for step in steps] == [False] + [True] * len(files)


@pytest.mark.parametrize(
    "tree, paths",
    [
        # a folder's files come before its subfolders, whatever the listing
        ({"conf.d/a.yaml": "port: 1\n", "conf.d/sub/b.yaml": "port: 2\n"}, ["conf.d"]),
        # two paths given: their order is the one on the command line
        ({"one/a.yaml": "port: 1\n", "two/b.yaml": "port: 2\n"}, ["one", "two"]),
        # the same value set twice decides nothing
        ({"conf.d/a.yaml": "port: 1\n", "conf.d/b.yaml": "port: 1\n"}, ["conf.d"]),
    ],
    ids=["subfolder", "two-paths", "same-value"],
)
def test_no_listing_order_note_where_the_listing_did_not_decide(show, write, tree, paths):
    for name, text in tree.items():
        write(name, text)
    shown = show(*paths)
    assert (shown.returncode, shown.stderr) == (0, "")
    explained = show("--explain", "port", *paths)
    assert LISTING_MARK not in explained.stdout


# ---- a closed output pipe -----------------------------------------------------------


@pytest.mark.parametrize(
    "options",
    [[], ["--json"], ["--origin"], ["--explain", "a"]],
    ids=["yaml", "json", "origin", "explain"],
)
def test_a_closed_pipe_ends_the_command_quietly(write, tmp_path, options):
    write("a.yaml", "a: [%s]\n" % ", ".join(map(str, range(2000))))
    env = dict(os.environ, TOLVEK_OUTPUT_BASE_DIR=str(tmp_path / "out"))
    env["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(entry) for entry in env.get("PYTHONPATH", "").split(os.pathsep) if entry
    )
    # the reader is gone before the command starts, as `| head` goes early
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(
            [SCRIPT, *options, "a.yaml"],
            stdout=write_end,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
            env=env,
            text=True,
            timeout=120,
        )
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (-signal.SIGPIPE, "")
