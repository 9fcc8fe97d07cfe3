# tolvek_yaml: build, test and demo.
#
#   make              build the module for every supported interpreter found
#   make test         ...and run the test matrix (below)
#   make demo         load the example configuration and print the result;
#                     build/demo-venv is then its environment (README, Quick start)
#   make PYTHON=/path/to/python3.10 test    just that interpreter, newest dependencies
#   make cell PY=/path/to/python3.11 DEPS=oldest VARIANT=clang    one cell of the matrix
#   make debug        build against the debug interpreter (build/py311d/)
#   make asan         build with AddressSanitizer and UBSan (build/py311-asan/)
#   make portability  compile the platform branches (Linux, macOS, other) with clang++
#   make stubtest     check the type stub tolvek_yaml.pyi against the built module
#   make lint         clang-format, clang-tidy, cppcheck
#   make wheels       binary wheels for Linux x86_64 (build/wheels/); make wheels-check installs them
#   make bench        the benchmark
#
# The project's own builds compile with warnings as errors, one folder per
# interpreter: build/py310/, build/py311/, ...  Python packages come from
# PyPI into one virtual environment per interpreter and dependency set,
# build/venvs/TAG[-oldest]/, pinned by requirements/*.txt; pip installs the
# package itself there too (its own build, as users get it).  Tests run in
# those environments against the project's build (PYTHONPATH).
#
# The matrix of `make test`:
#   every interpreter        newest dependencies   g++
#   3.10, 3.11               oldest dependencies   g++
#   3.11                     newest dependencies   clang++
#   the debug interpreter    newest dependencies   g++    (reference-leak checks)
#   3.11, sanitizers         newest dependencies   g++
# The clang++ and sanitizer cells leave the preview's tests to the others.
# Then the fuzz targets' seeds and a short fuzzing run (fuzz-ci, below).

PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo "$$HOME/.pyenv")
pyenv_python = $(lastword $(sort $(wildcard $(PYENV_ROOT)/versions/$(1).*/bin/python$(1))))
PY310 := $(call pyenv_python,3.10)
PY311 := $(call pyenv_python,3.11)
PY312 := $(call pyenv_python,3.12)
PY313 := $(call pyenv_python,3.13)
# Whichever debug interpreter this Debian ships (python3-dbg installs it).
DEBUG_PYTHON := $(firstword $(filter-out %-config,$(wildcard /usr/bin/python3.*-dbg)))
PYTHONS := $(PY310) $(PY311) $(PY312) $(PY313)
OLDEST_PYTHONS := $(PY310) $(PY311)
MAIN_PYTHON := $(or $(PY311),$(firstword $(PYTHONS)))
ifdef PYTHON
PYTHONS := $(PYTHON)
OLDEST_PYTHONS :=
MAIN_PYTHON := $(PYTHON)
endif

# CXXFLAGS, WERROR, SOURCES, HEADERS: shared with the pip build (setup.py)
include build.mk
CXX ?= g++
PREVIEW := $(wildcard preview/tolvek_yaml_show/*.py)
PACKAGE_INPUTS := $(SOURCES) $(HEADERS) $(PREVIEW) tolvek_yaml.pyi setup.py build.mk pyproject.toml
DEPS_INPUTS := requirements/test.txt requirements/tools.txt requirements/newest.txt requirements/oldest.txt
SUBMAKE := $(MAKE) --no-print-directory
# Test processes per cell; each file's tests stay in one of them.
JOBS ?= auto

.PHONY: all setup check-pythons build debug asan test demo clean cell build-one venv-one test-one \
	demo-one portability

all: build

setup:
	@scripts/setup

check-pythons:
	@test -n "$(strip $(PYTHONS))" || { echo "no CPython 3.10-3.13 under $(PYENV_ROOT)/versions"; exit 1; }

build: setup check-pythons
	@for py in $(PYTHONS); do $(SUBMAKE) build-one PY=$$py || exit 1; done

debug: setup
	@test -n "$(DEBUG_PYTHON)" || { echo "no /usr/bin/python3.X-dbg (Debian's python3-dbg)"; exit 1; }
	@$(SUBMAKE) build-one PY=$(DEBUG_PYTHON)

asan: setup check-pythons
	@$(SUBMAKE) build-one PY=$(MAIN_PYTHON) VARIANT=asan

test: build debug asan portability
	@for py in $(PYTHONS); do $(SUBMAKE) test-one PY=$$py || exit 1; done
	@for py in $(OLDEST_PYTHONS); do $(SUBMAKE) test-one PY=$$py DEPS=oldest || exit 1; done
	@$(SUBMAKE) test-one PY=$(MAIN_PYTHON) VARIANT=clang
	@$(SUBMAKE) test-one PY=$(DEBUG_PYTHON)
	@$(SUBMAKE) test-one PY=$(MAIN_PYTHON) VARIANT=asan
	@$(SUBMAKE) fuzz-ci

cell: setup
	@$(SUBMAKE) test-one

# The demo uses the main interpreter's environment, the one the tests of
# that interpreter use too.
demo: setup check-pythons
	@$(SUBMAKE) demo-one PY=$(MAIN_PYTHON)

clean:
	rm -rf build dist preview/*.egg-info

# ---- one cell: PY=... [DEPS=newest|oldest] [VARIANT=clang|asan] -------------------
ifdef PY
DEPS ?= newest
BASE_TAG := $(shell $(PY) -c 'import sys; print("py%d%d%s" % (*sys.version_info[:2], sys.abiflags))')
EXT := $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
INCLUDE := $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
TAG := $(BASE_TAG)
VENV := build/venvs/$(BASE_TAG)$(if $(filter oldest,$(DEPS)),-oldest)
ifeq ($(VARIANT),clang)
override CXX := clang++
TAG := $(TAG)-clang
endif
# The sanitizer build runs under the plain interpreter with the runtime
# preloaded; the interpreter's own allocations go through malloc so that
# the sanitizer sees every object, and its leak report (the interpreter
# frees little at exit) is off: only the module's own faults count.
ifeq ($(VARIANT),asan)
TAG := $(TAG)-asan
VARIANT_FLAGS := -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
RUN_ENV := LD_PRELOAD=$(shell $(CXX) -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
	PYTHONMALLOC=malloc
endif
TARGET := build/$(TAG)/tolvek_yaml$(EXT)
PYPATH := build/$(TAG):host:preview
# The packaging checks (tests/test_install.py) need half a minute and PyPI:
# one cell runs them, the main interpreter's with the newest dependencies.
ifeq ($(PY) $(DEPS) $(VARIANT),$(MAIN_PYTHON) newest )
RUN_ENV += TOLVEK_TEST_PACKAGING=1
endif

# The preview's tests run its console script in child interpreters, a third
# of the sanitizer cell's time: they test Python code that neither the
# compiler nor the sanitizers change, and the cells of each interpreter run
# them.
ifneq ($(filter clang asan,$(VARIANT)),)
TEST_ARGS := --ignore=tests/test_preview.py
endif

build-one: $(TARGET)

$(TARGET): $(SOURCES) $(HEADERS) Makefile build.mk
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS) $(WERROR) -fPIC $(VARIANT_FLAGS) -I$(INCLUDE) -shared -o $@ $(SOURCES)

# A change to the pins makes the environment anew; a change to the package
# only reinstalls it.
venv-one: $(VENV)/.installed

$(VENV)/.installed: $(DEPS_INPUTS) $(PACKAGE_INPUTS)
	@if [ -d $(VENV) ] && [ -z "$(filter $(DEPS_INPUTS),$?)" ]; then \
	    echo "== reinstalling the package into $(VENV)"; \
	    PYTHONWARNINGS=ignore $(VENV)/bin/python -m pip install -q --no-input --no-deps --force-reinstall . ; \
	else \
	    echo "== making $(VENV) ($(DEPS) dependencies)"; \
	    scripts/venv $(PY) $(VENV) requirements/$(DEPS).txt; \
	fi
	@touch $@

test-one: build-one venv-one
	@echo "== tests under $(PY), $(DEPS) dependencies, $(CXX) ($(TAG))"
	$(RUN_ENV) PATH=$(abspath $(VENV))/bin:$$PATH PYTHONPATH=$(PYPATH) \
	$(VENV)/bin/python -m pytest -q -rs -p no:cacheprovider -n $(JOBS) --dist loadfile $(TEST_ARGS) tests

# mypy takes the stub from the current directory, the top folder.
stubtest-one: build-one venv-one
	TOLVEK_OUTPUT_BASE_DIR=$$(mktemp -d) PYTHONPATH=$(PYPATH) \
	$(VENV)/bin/python -m mypy.stubtest --mypy-config-file pyproject.toml tolvek_yaml

bench-one: build-one venv-one $(VENV)/.bench
	TOLVEK_OUTPUT_BASE_DIR=$$(mktemp -d) PATH=$(abspath $(VENV))/bin:$$PATH PYTHONPATH=$(PYPATH):tests \
	$(VENV)/bin/python bench/bench.py $(BENCH)

# The benchmark's own tools, added to the cell's environment.
$(VENV)/.bench: $(VENV)/.installed requirements/bench.txt
	PYTHONWARNINGS=ignore $(VENV)/bin/python -m pip install -q --no-input \
	    -c requirements/$(DEPS).txt -r requirements/bench.txt
	@touch $@

# The installed console script, with the host stand-ins on the path.  The
# demo's secret is encrypted with the password "tolvek-demo".  build/demo-venv
# names the environment whichever interpreter it is for: the README's quick
# start activates it.
demo-one: venv-one
	@ln -sfn $(VENV:build/%=%) build/demo-venv
	INVENTORY_DB_USER=inventory_app TOLVEK_VAULT_PASSWORD=tolvek-demo PATH=$(VENV)/bin:$$PATH \
	PYTHONPATH=host $(VENV)/bin/tolvek-yaml-show examples/config/base.yaml examples/config/site.yml examples/config/overrides
endif

# ---- platforms ---------------------------------------------------------------------
# The stack bound has a branch per platform; each must compile cleanly,
# macOS's included, for which scripts/darwin-pthread.h stands in for
# Apple's <pthread.h>.
PORTABILITY_INCLUDE = $(shell $(MAIN_PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
portability: setup check-pythons
	@for branch in "" "-U__linux__ -D__APPLE__ -include scripts/darwin-pthread.h" "-U__linux__"; do \
	    echo "== clang++ -fsyntax-only $$branch"; \
	    clang++ $(CXXFLAGS) $(WERROR) -fsyntax-only $$branch -I$(PORTABILITY_INCLUDE) $(SOURCES) || exit 1; \
	done

# ---- type stub ---------------------------------------------------------------------
# tolvek_yaml.pyi against the module built for the main interpreter: names,
# parameters, defaults.  The pip install itself is tested in tests/test_install.py.
.PHONY: stubtest
stubtest: setup check-pythons
	@$(SUBMAKE) stubtest-one PY=$(MAIN_PYTHON)

# ---- static checks -----------------------------------------------------------------
.PHONY: lint
lint: check-pythons
	@scripts/setup lint
	clang-format --dry-run -Werror yaml_conf/*.cpp yaml_conf/*.h
	@# The null-dereference check cannot follow the binding's invariant
	@# (every parameter filled before the type tests) and reports it falsely.
	clang-tidy --quiet --warnings-as-errors='*' \
	    --checks='-*,clang-analyzer-*,bugprone-*,performance-*,-bugprone-easily-swappable-parameters,-clang-analyzer-core.NullDereference' \
	    $(SOURCES) -- -std=c++17 -I$(PORTABILITY_INCLUDE)
	cppcheck --quiet --error-exitcode=1 --std=c++17 --enable=warning,performance,portability \
	    --suppress=missingIncludeSystem --suppress=missingReturn -I yaml_conf $(SOURCES)

# ---- wheels ------------------------------------------------------------------------
# One wheel per interpreter found, into build/wheels/: pip's own build from
# the source archive, linked without debug information, tagged
# manylinux_2_28_x86_64 by auditwheel, which refuses a module that needs a
# newer glibc (scripts/wheels).  wheels-check installs each into a fresh
# environment with no compiler and only binary packages, and loads the
# examples through it (tests/test_wheels.py).  The main interpreter's
# environment of the matrix runs build, auditwheel and pytest.
WHEELS_DIR := build/wheels
WHEELS_TAG = $(shell $(MAIN_PYTHON) -c 'import sys; print("py%d%d%s" % (*sys.version_info[:2], sys.abiflags))')
WHEELS_VENV = build/venvs/$(WHEELS_TAG)
.PHONY: wheels wheels-check
wheels: setup check-pythons
	@$(SUBMAKE) venv-one PY=$(MAIN_PYTHON)
	rm -rf $(WHEELS_DIR)
	PATH=$(abspath $(WHEELS_VENV))/bin:$$PATH scripts/wheels $(WHEELS_DIR) $(PYTHONS)
	@for wheel in $(WHEELS_DIR)/*.whl; do $(WHEELS_VENV)/bin/auditwheel show $$wheel || exit 1; done
	@ls -l $(WHEELS_DIR)

wheels-check: setup check-pythons
	@$(SUBMAKE) build-one venv-one PY=$(MAIN_PYTHON)
	TOLVEK_WHEELS=$(abspath $(WHEELS_DIR)) TOLVEK_WHEEL_PYTHONS="$(PYTHONS)" \
	PATH=$(abspath $(WHEELS_VENV))/bin:$$PATH PYTHONPATH=build/$(WHEELS_TAG):host:preview \
	$(WHEELS_VENV)/bin/python -m pytest -q -p no:cacheprovider tests/test_wheels.py

# ---- benchmark ---------------------------------------------------------------------
# Ratios measured side by side; exits non-zero when a figure misses its
# target.  Not part of `make test`: timings belong to the benchmark.
.PHONY: bench
bench: build
	@for py in $(PYTHONS); do $(SUBMAKE) bench-one PY=$$py || status=1; done; exit $${status:-0}

# ---- fuzzing -----------------------------------------------------------------------
# Coverage-guided fuzzing with atheris (fuzz/, docs/fuzzing.md): each
# target decodes its input into data trees or YAML files and requires the
# module to end as the plain-Python model does.  The module is built with
# clang++ for libFuzzer's coverage, once plain (build/py311-fuzz/) and once
# with AddressSanitizer and UBSan (build/py311-fuzz-asan/); atheris goes
# into the main interpreter's environment (requirements/fuzz.txt).
#
#   make fuzz                 every target on both builds, FUZZ_MINUTES (20) each
#   make fuzz FUZZ_TARGETS=merge FUZZ_BUILDS=asan FUZZ_MINUTES=5
#   make fuzz-ci              replay the committed seeds, then fuzz each target for
#                             15 seconds on the plain build (part of `make test`: the
#                             sanitizer build runs a tenth as fast, and some seeds
#                             take seconds there)
#
# The committed seeds (fuzz/corpus/TARGET/) are read, never written: what a
# session adds goes to build/fuzz/corpus/TARGET/, its findings to
# build/fuzz/findings/TARGET/.  With FUZZ_KEEP_GOING=1 a disagreement is
# saved there and the session goes on (known departures of the module,
# fuzz/known_model.py, are saved so in any case) instead of ending it.
.PHONY: fuzz fuzz-ci fuzz-one fuzz-build-one
FUZZ_TARGETS ?= merge load
FUZZ_BUILDS ?= release asan
FUZZ_MINUTES ?= 20
FUZZ_CI_SECONDS ?= 15
FUZZ_CI_BUILD ?= release
FUZZ_NICE ?= nice -n 15

fuzz: setup check-pythons
	@scripts/setup fuzz
	@for build in $(FUZZ_BUILDS); do for target in $(FUZZ_TARGETS); do \
	    $(SUBMAKE) fuzz-one PY=$(MAIN_PYTHON) FUZZ_BUILD=$$build FUZZ_TARGET=$$target \
	        FUZZ_SECONDS=$$(($(FUZZ_MINUTES) * 60)) || exit 1; \
	done; done

fuzz-ci: setup check-pythons
	@scripts/setup fuzz
	@for target in $(FUZZ_TARGETS); do \
	    $(SUBMAKE) fuzz-one PY=$(MAIN_PYTHON) FUZZ_BUILD=$(FUZZ_CI_BUILD) FUZZ_TARGET=$$target \
	        FUZZ_SECONDS=$(FUZZ_CI_SECONDS) FUZZ_NICE= FUZZ_EXTRA=-seed=1 || exit 1; \
	done

ifdef PY
FUZZ_BUILD ?= release
FUZZ_TAG := $(BASE_TAG)-fuzz$(if $(filter asan,$(FUZZ_BUILD)),-asan)
FUZZ_MODULE := build/$(FUZZ_TAG)/tolvek_yaml$(EXT)
FUZZ_FLAGS := -fsanitize=fuzzer-no-link
# Debian's clang 14 emits a -fsanitize=function check whose handler the
# runtime atheris ships lacks: that one check is left out.
ifeq ($(FUZZ_BUILD),asan)
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function \
	-fno-sanitize-recover=all -fno-omit-frame-pointer
endif
# atheris's own files: its libFuzzer, and its runtime of ASan and UBSan
# with libFuzzer linked in.
FUZZ_SITE = $(shell $(VENV)/bin/python -c 'import atheris; print(atheris.path())')
FUZZ_LIBFUZZER := build/fuzz/libfuzzer.so
# The plain build needs libFuzzer's coverage hooks loaded globally before
# the module; the sanitizer build takes the runtime first, as the Makefile's
# asan variant does.  ASan's fake stack (detect_stack_use_after_return)
# stays off for speed; tests/test_fuzz_findings.py runs a merge with it on.
ifeq ($(FUZZ_BUILD),asan)
FUZZ_ENV = LD_PRELOAD=$(FUZZ_SITE)/asan_with_fuzzer.so PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:allocator_may_return_null=1 \
	UBSAN_OPTIONS=print_stacktrace=1
else
FUZZ_ENV = LD_PRELOAD=$(abspath $(FUZZ_LIBFUZZER))
endif
FUZZ_SEEDS := fuzz/corpus/$(FUZZ_TARGET)
FUZZ_CORPUS := build/fuzz/corpus/$(FUZZ_TARGET)
FUZZ_FINDINGS := build/fuzz/findings/$(FUZZ_TARGET)

fuzz-build-one: $(FUZZ_MODULE) $(FUZZ_LIBFUZZER)

$(FUZZ_MODULE): $(SOURCES) $(HEADERS) Makefile build.mk
	@mkdir -p $(dir $@)
	clang++ $(CXXFLAGS) $(WERROR) -fPIC $(FUZZ_FLAGS) -I$(INCLUDE) -shared -o $@ $(SOURCES)

$(VENV)/.fuzz: $(VENV)/.installed requirements/fuzz.txt
	PYTHONWARNINGS=ignore $(VENV)/bin/python -m pip install -q --no-input \
	    -c requirements/$(DEPS).txt -r requirements/fuzz.txt
	@touch $@

$(FUZZ_LIBFUZZER): $(VENV)/.fuzz
	@mkdir -p $(dir $@)
	clang++ -shared -o $@ -Wl,--whole-archive $(FUZZ_SITE)/libclang_rt.fuzzer_no_main.a \
	    -Wl,--no-whole-archive -lpthread -ldl

# -timeout: one input's merges end in well under a second; -rss_limit_mb:
# the sanitizer keeps freed memory in quarantine.
fuzz-one: venv-one $(VENV)/.fuzz fuzz-build-one
	@mkdir -p $(FUZZ_CORPUS) $(FUZZ_FINDINGS)
	@echo "== fuzzing $(FUZZ_TARGET) for $(FUZZ_SECONDS) s on $(FUZZ_TAG)"
	$(FUZZ_ENV) PYTHONPATH=build/$(FUZZ_TAG):host \
	    $(if $(filter 1,$(FUZZ_KEEP_GOING)),TOLVEK_FUZZ_FINDINGS=$(FUZZ_FINDINGS)) \
	    TOLVEK_FUZZ_KNOWN=$(FUZZ_FINDINGS) \
	    $(FUZZ_NICE) $(VENV)/bin/python fuzz/fuzz_$(FUZZ_TARGET).py \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_FINDINGS)/ $(FUZZ_EXTRA) $(FUZZ_CORPUS) $(FUZZ_SEEDS)
endif
