"""The package as its users get it: `python -m build` makes a source archive,
which holds what a clone builds and tests with, and from that archive alone
a wheel; the archive installs with pip into a
fresh virtual environment with no system packages, taking its dependencies
from PyPI; the module, its type stub, the console script and the licence
land where they belong, and type checkers see the stub.

One build and one install (from a copy of the tree) serve every test here.
They take half a minute and need PyPI, so they run in one cell of the test
matrix: `make test` sets TOLVEK_TEST_PACKAGING=1 there."""

import os
import re
import shutil
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import run_command

REPO = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    os.environ.get("TOLVEK_TEST_PACKAGING") != "1",
    reason="packaging is checked in one cell of the matrix (TOLVEK_TEST_PACKAGING=1)",
)

EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
DIST_INFO = "tolvek_yaml-0.1.0.dist-info"
PREVIEW_MODULES = ("__init__", "__main__", "cli", "history", "messages", "render", "watch")
WHEEL_FILES = {
    "tolvek_yaml" + EXT_SUFFIX,
    "tolvek_yaml.pyi",
    "tolvek_yaml-stubs/__init__.pyi",
    *(f"tolvek_yaml_show/{name}.py" for name in PREVIEW_MODULES),
    f"{DIST_INFO}/METADATA",
    f"{DIST_INFO}/WHEEL",
    f"{DIST_INFO}/RECORD",
    f"{DIST_INFO}/entry_points.txt",
    f"{DIST_INFO}/top_level.txt",
    f"{DIST_INFO}/licenses/LICENSE",
}
METADATA_LINES = [
    "License-Expression: MIT",
    "License-File: LICENSE",
    "Requires-Python: >=3.10",
    "Requires-Dist: ruamel.yaml>=0.17.21",
    "Requires-Dist: loguru>=0.6.0",
    'Requires-Dist: ansible-core; extra == "vault"',
    "Provides-Extra: vault",
    "Classifier: Operating System :: POSIX :: Linux",
    "Classifier: Programming Language :: C++",
    *(f"Classifier: Programming Language :: Python :: 3.{minor}" for minor in (10, 11, 12, 13)),
    "Classifier: Typing :: Typed",
]

HELP_LINES = [
    "load_yaml_files(paths: 'List[str]') -> 'Dict[str, Any]'",
    "merge_dict(source: 'Dict[Any, Any]', destination: 'Dict[Any, Any]', "
    "merge_list_items: 'bool' = True) -> 'Dict[Any, Any]'",
    "merge_list_item(source_item: 'Any', destination: 'List[Any]', merge_list_items: 'bool' = True) -> 'None'",
    "__init__(self, v: 'str')",
    "from_yaml(loader: 'Any', node: 'Any') -> 'str'",
]

# Each line is a mistake the stub must let mypy see: with no stub found, the
# module would be Any (or missing) and none of these would be reported.
WRONG_CALLS = [
    (
        'tolvek_yaml.load_yaml_files("conf/base.yaml")',
        'Argument 1 to "load_yaml_files" has incompatible type "str"; expected "List[str]"',
    ),
    (
        "tolvek_yaml.merge_dict(1, {})",
        'Argument 1 to "merge_dict" has incompatible type "int"; expected "Dict[Any, Any]"',
    ),
    ("tolvek_yaml.merge_list_item({}, [], merge_list_item=False)", 'Unexpected keyword argument "merge_list_item"'),
    ("tolvek_yaml.merge_dict({}, {}, False, 1)", 'Too many arguments for "merge_dict"'),
    (
        "count: int = tolvek_yaml.load_yaml_files([])",
        'Incompatible types in assignment (expression has type "Dict[str, Any]", variable has type "int")',
    ),
    ("tolvek_yaml.EnvTag(1)", 'Argument 1 to "EnvTag" has incompatible type "int"; expected "str"'),
    ("tolvek_yaml.load_yaml_file([])", 'Module has no attribute "load_yaml_file"'),
]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    root = tmp_path_factory.mktemp("package")
    source = root / "source"
    shutil.copytree(
        REPO,
        source,
        ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__", ".pytest_cache", "*.egg-info"),
    )
    (root / "mypy.ini").write_text("[mypy]\n")  # read instead of the user's own mypy settings

    # Blind to the test run's module path and packages in ~/.local.
    env = {name: value for name, value in os.environ.items() if name not in ("PYTHONPATH", "MYPYPATH")}
    env.update(
        PYTHONNOUSERSITE="1",
        MYPY_CACHE_DIR=str(root / "mypy-cache"),
        TOLVEK_OUTPUT_BASE_DIR=str(root / "out"),
    )

    dist = root / "dist"
    run_command([sys.executable, "-m", "build", "--outdir", dist, source], cwd=root, env=env)
    [sdist] = dist.glob("*.tar.gz")
    [wheel] = dist.glob("*.whl")

    # The archive alone, unpacked elsewhere, as pip sees it.
    venv = root / "venv"
    run_command([sys.executable, "-m", "venv", venv], cwd=root, env=env)
    python = venv / "bin" / "python"
    run_command([python, "-m", "pip", "install", "-q", "--no-input", sdist], cwd=root, env=env)
    # mypy for the type checks, at the pinned version
    constraints = REPO / "requirements" / "tools.txt"
    run_command([python, "-m", "pip", "install", "-q", "--no-input", "-c", constraints, "mypy"], cwd=root, env=env)
    site = run_command([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], root, env).stdout
    return SimpleNamespace(
        root=root, env=env, sdist=sdist, wheel=wheel, venv=venv, python=python, site=Path(site.strip())
    )


def test_wheel_holds_module_stub_console_script_and_licence(package):
    with zipfile.ZipFile(package.wheel) as archive:
        assert set(archive.namelist()) == WHEEL_FILES
        metadata = archive.read(f"{DIST_INFO}/METADATA").decode().splitlines()
        entry_points = archive.read(f"{DIST_INFO}/entry_points.txt").decode()
        licence = archive.read(f"{DIST_INFO}/licenses/LICENSE").decode()
        stubs = {archive.read(name).decode() for name in ("tolvek_yaml.pyi", "tolvek_yaml-stubs/__init__.pyi")}
    for line in METADATA_LINES:
        assert line in metadata
    # no platform the matrix never runs on
    assert [line for line in metadata if line.startswith("Classifier: Operating System")] == [
        "Classifier: Operating System :: POSIX :: Linux"
    ]
    assert re.search(r"^tolvek-yaml-show = tolvek_yaml_show:main$", entry_points, re.MULTILINE)
    assert licence == (REPO / "LICENSE").read_text() and licence.startswith("MIT License")
    assert stubs == {(REPO / "tolvek_yaml.pyi").read_text()}


# Unpacked, the archive builds and tests as a clone does: the README's
# quick start and `make test` need these besides the module's own sources.
SDIST_FOLDERS = ("yaml_conf", "tests", "examples", "host", "requirements", "scripts", "bench", "fuzz", "docs", ".ci")
SDIST_FILES = {"setup.py", "pyproject.toml", "build.mk", "LICENSE", "README.md", "MANIFEST.in", "Makefile",
               ".clang-format", "tolvek_yaml.pyi",
               *(f"preview/tolvek_yaml_show/{name}.py" for name in PREVIEW_MODULES)}


def test_source_archive_holds_what_a_clone_builds_and_tests_with(package):
    with tarfile.open(package.sdist) as archive:
        modes = {member.name.split("/", 1)[1]: member.mode for member in archive.getmembers()
                 if member.isfile() and "/" in member.name}
    expected = set(SDIST_FILES)
    for folder in SDIST_FOLDERS:
        expected |= {str(path.relative_to(REPO)) for path in (REPO / folder).rglob("*")
                     if path.is_file() and "__pycache__" not in path.parts}
    assert expected <= set(modes), sorted(expected - set(modes))
    # make runs the scripts, ansible-vault runs the stand-in password script
    assert {name for name in expected if modes[name] & 0o111} == {
        name for name in expected if os.access(REPO / name, os.X_OK)
    }
    assert not [name for name in modes if name.startswith("build/") or "__pycache__" in name]


def test_install_adds_the_console_script_and_leaves_the_host_modules_out(package):
    script = package.venv / "bin" / "tolvek-yaml-show"
    assert script.exists()
    # the host tool's modules are not part of the package
    alone = run_command([script, "x.yaml"], package.root, package.env, check=False)
    assert alone.returncode == 1 and "No module named 'tolvek_init'" in alone.stderr

    env = dict(package.env, PYTHONPATH=str(REPO / "host"))
    (package.root / "x.yaml").write_text("a: 'quoted'\n")
    shown = run_command([script, "x.yaml"], package.root, env)
    assert shown.stdout == "a: 'quoted'\n"
    code = "import tolvek_yaml, tolvek_yaml_show; print(tolvek_yaml.__file__); print(tolvek_yaml_show.__file__)"
    files = run_command([package.python, "-c", code], package.root, env).stdout.split()
    assert [Path(files[0]).parent, Path(files[1]).parent.parent] == [package.site, package.site]


def test_installed_module_shows_its_signatures(package):
    env = dict(package.env, PYTHONPATH=str(REPO / "host"))
    code = "import pydoc, tolvek_yaml; print(pydoc.render_doc(tolvek_yaml, renderer=pydoc.plaintext))"
    text = run_command([package.python, "-c", code], package.root, env).stdout
    for line in HELP_LINES:
        assert line in text


def test_stub_matches_the_runtime_module(package):
    env = dict(package.env, PYTHONPATH=str(REPO / "host"))
    args = [package.python, "-m", "mypy.stubtest", "--mypy-config-file", package.root / "mypy.ini", "tolvek_yaml"]
    result = run_command(args, package.root, env, check=False)
    assert result.returncode == 0, result.stdout + result.stderr


def mypy(package, path):
    # run from its own folder: mypy also looks in the current directory,
    # and the working tree's stub there would hide the installed one
    args = [package.python, "-m", "mypy", "--config-file", package.root / "mypy.ini", path.name]
    return run_command(args, path.parent, package.env, check=False)


def test_mypy_accepts_a_typed_caller(package, tmp_path):
    caller = tmp_path / "typed_caller.py"
    shutil.copy(REPO / "tests" / "typed_caller.py", caller)
    result = mypy(package, caller)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_reports_wrong_calls(package, tmp_path):
    caller = tmp_path / "wrong.py"
    caller.write_text("import tolvek_yaml\n" + "".join(code + "\n" for code, _ in WRONG_CALLS))
    result = mypy(package, caller)
    assert result.returncode == 1, result.stdout + result.stderr
    # (mypy 1 writes typing's names, List[str]; mypy 2 the builtins', list[str])
    for line, (code, message) in enumerate(WRONG_CALLS, start=2):
        assert f"wrong.py:{line}: error: {message}".lower() in result.stdout.lower(), (code, result.stdout)
