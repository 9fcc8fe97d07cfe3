"""The binary wheels for Linux x86_64 promise manylinux_2_28: the module
may ask glibc for no symbol version newer than 2.28.  Every build is held to
that here, in every cell, so that a newly used call (or a compiler that
binds an old one to a newer version) shows before a wheel is made.

The wheels themselves (scripts/wheels, `make wheels`) are installed into a
fresh virtual environment with no compiler to be found and only binary
packages allowed, and load the example configuration there.  That needs
PyPI and a build, so it runs where the packaging checks run (the cell with
TOLVEK_TEST_PACKAGING=1, which builds its own interpreter's wheel), and
under `make wheels-check` for the wheels in build/wheels/ (TOLVEK_WHEELS,
with the interpreters in TOLVEK_WHEEL_PYTHONS)."""

import os
import platform
import re
import struct
import sys
import zipfile
from pathlib import Path
from typing import NamedTuple

import pytest

import tolvek_yaml
from conftest import run_command

REPO = Path(__file__).resolve().parent.parent
GLIBC_LIMIT = (2, 28)
# what the C++ runtime of a manylinux_2_28 system provides
LIMITS = {"GLIBC": GLIBC_LIMIT, "GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11)}
EXAMPLES = ["examples/config/base.yaml", "examples/config/site.yml", "examples/config/overrides"]
EXAMPLE_ENV = {"INVENTORY_DB_USER": "inventory_app", "TOLVEK_VAULT_PASSWORD": "tolvek-demo"}

WHEELS_DIR = os.environ.get("TOLVEK_WHEELS")
WHEEL_PYTHONS = os.environ.get("TOLVEK_WHEEL_PYTHONS", "").split() or [sys.executable]

on_glibc_x86_64 = pytest.mark.skipif(
    not (
        sys.platform == "linux"
        and platform.machine() == "x86_64"
        and "CS_GNU_LIBC_VERSION" in os.confstr_names
        and (os.confstr("CS_GNU_LIBC_VERSION") or "").startswith("glibc ")
    ),
    reason="the wheels are built for Linux x86_64 with glibc",
)
packaging_run = pytest.mark.skipif(
    os.environ.get("TOLVEK_TEST_PACKAGING") != "1" and not WHEELS_DIR,
    reason="wheels are built and installed in one cell of the matrix (TOLVEK_TEST_PACKAGING=1)",
)


class Section(NamedTuple):
    name: int
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    link: int
    info: int
    addralign: int
    entsize: int


SHT_DYNSYM = 11
SHT_GNU_VERNEED = 0x6FFFFFFE
SHT_GNU_VERSYM = 0x6FFFFFFF


def read_elf(path):
    """The section names of a 64-bit little-endian shared object and the
    symbols it imports with a version, as "name@VERSION"."""
    data = Path(path).read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01", f"{path}: not a 64-bit little-endian ELF file"
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = [Section(*struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)) for i in range(shnum)]

    def string(table, at):
        start = sections[table].offset + at
        return data[start : data.index(b"\0", start)].decode()

    names = [string(shstrndx, section.name) for section in sections]
    by_type = {section.type: section for section in sections}

    # version index -> version name, from the versions needed of each library
    versions = {}
    needed = by_type.get(SHT_GNU_VERNEED)
    entry = needed.offset if needed else 0
    for _ in range(needed.info if needed else 0):
        _, count, _, aux, following = struct.unpack_from("<HHIII", data, entry)
        at = entry + aux
        for _ in range(count):
            _, _, index, name, following_aux = struct.unpack_from("<IHHII", data, at)
            versions[index] = string(needed.link, name)
            at += following_aux
        entry += following

    imports = set()
    symbols, version_of = by_type[SHT_DYNSYM], by_type.get(SHT_GNU_VERSYM)
    for i in range(symbols.size // 24 if version_of else 0):
        name, _, _, section_index = struct.unpack_from("<IBBH", data, symbols.offset + 24 * i)
        (index,) = struct.unpack_from("<H", data, version_of.offset + 2 * i)
        if section_index == 0 and (index & 0x7FFF) in versions:
            imports.add(f"{string(symbols.link, name)}@{versions[index & 0x7FFF]}")
    return names, imports


def newer_than_limit(imports, limits=LIMITS):
    """The glibc and C++ runtime imports beyond `limits` (a GLIBC_PRIVATE one as well)."""
    newer = []
    for item in sorted(imports):
        version = item.split("@")[1]
        library = version.split("_")[0]
        if library in limits:
            number = re.fullmatch(library + r"_(\d+(?:\.\d+)*)", version)
            if not number or tuple(int(part) for part in number.group(1).split(".")) > limits[library]:
                newer.append(item)
    return newer


@on_glibc_x86_64
def test_module_asks_for_nothing_newer_than_manylinux_2_28_provides():
    _, imports = read_elf(tolvek_yaml.__file__)
    # the stack bounds and the special-file check are the calls that moved
    assert {"pthread_getattr_np@GLIBC_2.2.5", "pthread_attr_getstack@GLIBC_2.2.5"} <= imports
    # the sanitizer build, never shipped, is compiled with less inlining:
    # only its glibc imports are a wheel's
    shipped = "-asan" not in os.path.dirname(tolvek_yaml.__file__)
    assert newer_than_limit(imports, LIMITS if shipped else {"GLIBC": GLIBC_LIMIT}) == []


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    """The folder of the wheels: `make wheels`'s, or this interpreter's,
    built here the same way."""
    if WHEELS_DIR:
        return Path(WHEELS_DIR)
    out = tmp_path_factory.mktemp("wheels")
    run_command([REPO / "scripts" / "wheels", out, *WHEEL_PYTHONS], REPO, dict(os.environ))
    return out


@on_glibc_x86_64
@packaging_run
@pytest.mark.parametrize("python", WHEEL_PYTHONS, ids=lambda python: Path(python).name)
def test_wheel_installs_without_a_compiler_and_loads_the_examples(wheels, python, tmp_path):
    # Blind to the test run's module path, packages in ~/.local and compilers.
    env = {name: value for name, value in os.environ.items() if name not in ("PYTHONPATH", "MYPYPATH")}
    env.update(PYTHONNOUSERSITE="1", CC="/bin/false", CXX="/bin/false", TOLVEK_OUTPUT_BASE_DIR=str(tmp_path / "out"))
    tag = run_command([python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"], REPO, env).stdout.strip()
    [wheel] = wheels.glob(f"tolvek_yaml-*-{tag}-{tag}-*.whl")

    platform_tag = re.fullmatch(rf"tolvek_yaml-[^-]+-{tag}-{tag}-(.+)\.whl", wheel.name).group(1)
    glibc = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", platform_tag)
    assert glibc and (int(glibc.group(1)), int(glibc.group(2))) <= GLIBC_LIMIT, wheel.name
    with zipfile.ZipFile(wheel) as archive:
        [module] = [name for name in archive.namelist() if name.startswith("tolvek_yaml.") and name.endswith(".so")]
        (tmp_path / "module.so").write_bytes(archive.read(module))
    sections, imports = read_elf(tmp_path / "module.so")
    assert [name for name in sections if name.startswith(".debug")] == []
    assert newer_than_limit(imports) == []

    venv = tmp_path / "venv"
    run_command([python, "-m", "venv", venv], REPO, env)
    constraints = REPO / "requirements" / "newest.txt"
    install = ["-m", "pip", "install", "-q", "--no-input", "--only-binary", ":all:", "-c", constraints]
    run_command([venv / "bin" / "python", *install, f"{wheel}[vault]"], REPO, env)

    # ansible-vault from this environment alone, the host stand-ins beside
    show_env = dict(env, PATH=f"{venv / 'bin'}:/usr/bin:/bin", PYTHONPATH=str(REPO / "host"), **EXAMPLE_ENV)
    where = run_command([venv / "bin" / "python", "-c", "import tolvek_yaml; print(tolvek_yaml.__file__)"], REPO, show_env)
    assert Path(where.stdout.strip()).is_relative_to(venv)
    shown = run_command([venv / "bin" / "tolvek-yaml-show", "--show-secrets", *EXAMPLES], REPO, show_env)

    # the same as this run's own build shows
    expected_env = dict(os.environ, TOLVEK_OUTPUT_BASE_DIR=str(tmp_path / "out"), **EXAMPLE_ENV)
    code = "import sys, tolvek_yaml_show; sys.exit(tolvek_yaml_show.main())"
    expected = run_command([sys.executable, "-c", code, "--show-secrets", *EXAMPLES], REPO, expected_env)
    assert shown.stdout == expected.stdout
    assert "  user: inventory_app\n" in shown.stdout and "********" not in shown.stdout
