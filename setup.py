"""pip's build of the module: the sources and flags of build.mk, the type
stub installed twice (see build_stubs) and the preview command's module.

    pip install .

The compiler is $CXX when set, else the C++ compiler Python was built with
(sysconfig's CXX); with only $CC set, setuptools compiles with $CC, as it
does for any C++ extension.  No -Werror here: that is for the project's
own builds (the Makefile).  The binary wheels (scripts/wheels) are this
same build from the source archive, with LDFLAGS=-Wl,--strip-debug.
"""

import os
import re
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = "tolvek_yaml.pyi"
# Type checkers look beside the module (pyright, editors) or, for a module
# that is not a package, only in a stub-only package (mypy).
STUB_TARGETS = ("tolvek_yaml.pyi", os.path.join("tolvek_yaml-stubs", "__init__.pyi"))
# Python's own flags are the C compiler's; these only make a C++ compiler warn.
C_ONLY_FLAGS = {"-Wstrict-prototypes", "-Wimplicit-function-declaration", "-Werror=implicit-function-declaration"}


def read_build_settings(path):
    """The `NAME := words` lines of build.mk, as lists of words."""
    settings = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            match = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\s*:=(.*)$", line)
            if match:
                settings[match.group(1)] = match.group(2).split()
    return settings


BUILD = read_build_settings(os.path.join(HERE, "build.mk"))


class build_cxx_ext(build_ext):
    """Compiles with the C++ compiler rather than the C one."""

    def build_extensions(self):
        compiler = self.compiler
        if compiler.compiler_type == "unix":
            flags = [arg for arg in compiler.compiler_so[1:] if arg not in C_ONLY_FLAGS]
            if "CXX" in os.environ or "CC" not in os.environ:
                driver = compiler.compiler_cxx[:1]  # $CXX already, when set
            else:
                driver = compiler.compiler_so[:1]
            compiler.set_executable("compiler_so", driver + flags)
        super().build_extensions()

    def get_source_files(self):
        # what the source archive needs besides the .cpp files
        return super().get_source_files() + ["build.mk", *BUILD["HEADERS"]]


class build_py_with_stubs(build_py):
    """Puts the one stub file in git at each place a type checker looks,
    beside the preview command's module."""

    def run(self):
        super().run()
        for target in STUB_TARGETS:
            destination = os.path.join(self.build_lib, target)
            self.mkpath(os.path.dirname(destination))
            self.copy_file(os.path.join(HERE, STUB), destination)

    def get_outputs(self, include_bytecode=True):
        stubs = [os.path.join(self.build_lib, target) for target in STUB_TARGETS]
        return super().get_outputs(include_bytecode) + stubs


setup(
    # the preview command's package, installed beside the module
    package_dir={"": "preview"},
    packages=["tolvek_yaml_show"],
    ext_modules=[
        Extension(
            "tolvek_yaml",
            sources=BUILD["SOURCES"],
            depends=BUILD["HEADERS"],
            extra_compile_args=BUILD["CXXFLAGS"],
            language="c++",
        )
    ],
    cmdclass={"build_ext": build_cxx_ext, "build_py": build_py_with_stubs},
    # setuptools' work files go below build/, beside the Makefile's folders,
    # one folder per interpreter and ABI: a debug interpreter's objects must
    # never be taken for the release one's
    options={"build": {"build_base": os.path.join("build", "setuptools", sys.implementation.cache_tag + sys.abiflags)}},
)
