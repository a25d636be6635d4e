# Set-up and checks.  Every target creates what it needs on a fresh clone:
# only CPython (3.11, 3.12 or 3.13, with its headers), a C++20 compiler and
# the package index are assumed.

# The interpreter: a version (3.13), a command (python3.13) or a path.  When
# none is given, 3.12, or else the newest of the others that is found.
# scripts/find_python.sh runs it from PATH, else as pyenv's version of that
# number.  Each interpreter has venvs of its own, so `make test PYTHON=3.11`
# and `make test` leave each other's set-up alone.
INTERPRETERS := 3.11 3.12 3.13
ifeq ($(origin PYTHON),undefined)
FOUND := $(shell for v in 3.12 3.13 3.11; do scripts/find_python.sh $$v 2>/dev/null && break; done)
PYTHON := $(or $(word 2,$(FOUND)),3.12)
SOUGHT := 3.12, 3.13 or 3.11
else
SOUGHT := '$(PYTHON)'
FOUND := $(shell scripts/find_python.sh '$(PYTHON)')
endif
PYTHON_EXE := $(word 1,$(FOUND))
# "none" when it is not found: python-check then stops every target that
# needs a venv, with the message below.
PYVER := $(or $(word 2,$(FOUND)),none)
WANTED := $(patsubst python%,%,$(notdir $(PYTHON)))

# A venv remembers the interpreter that made it (its path and full version)
# in .made-by.  One made by another interpreter of the same minor version
# (PYTHON= pointing elsewhere, an upgraded pyenv version), or by one that was
# not recorded, is removed here, so that the target that needs it makes it
# anew.
ifneq ($(PYTHON_EXE),)
MADE_BY := $(PYTHON_EXE) $(word 3,$(FOUND))
STALE := $(foreach venv,$(wildcard .venv-$(PYVER) .venv-*-$(PYVER)),\
  $(if $(filter-out $(MADE_BY),$(or $(file <$(venv)/.made-by),none)),$(venv)))
ifneq ($(strip $(STALE)),)
$(info $(strip $(STALE)): made by another interpreter than $(MADE_BY); made anew)
$(shell rm -rf $(STALE))
endif
endif

VENV := .venv-$(PYVER)
VPY := $(VENV)/bin/python
SOURCES := pyproject.toml CMakeLists.txt $(wildcard core/*) $(wildcard cli/*/*.py)
# The project's own builds turn every compiler warning into an error; a
# user's `pip install .` does not.
DEV_BUILD := -C cmake.define.FYGP_WERROR=ON

.PHONY: all demo test test-all lint format clean wheel check-package python-check \
  check-asan check-asan-all check-valgrind lint-cpp bench bench-check

all: test

python-check:
	@if [ -z "$(PYTHON_EXE)" ]; then \
	  echo "error: no Python $(SOUGHT) found (tried on PATH and as pyenv's version);"; \
	  echo "the module is built for $(INTERPRETERS)."; \
	  echo "Install CPython $(WANTED) with its headers (pyenv install $(WANTED), or your"; \
	  echo "system's python$(WANTED) and python$(WANTED)-dev) or point to it:"; \
	  echo "make PYTHON=/path/to/python$(WANTED)"; \
	  exit 1; \
	fi
	@case " $(INTERPRETERS) " in *" $(PYVER) "*) ;; *) \
	  echo "error: $(PYTHON_EXE) is Python $(PYVER); the module is built for $(INTERPRETERS)"; \
	  exit 1;; esac

# Every venv (.venv-3.12, .venv-asan-3.13, ...), made by the interpreter whose
# version ends its name, with a pip that installs dependency groups.
.venv-%/bin/python: | python-check
	@case '$*' in *$(PYVER)) ;; *) echo "error: .venv-$* is not for Python $(PYVER)"; exit 1;; esac
	$(PYTHON_EXE) -m venv .venv-$*
	$@ -m pip install --quiet --upgrade "pip>=25.1"
	@echo '$(MADE_BY)' >.venv-$*/.made-by

# VENV/.group-NAME: the dependency group NAME of pyproject.toml installed
# into VENV.
GROUPS := demo test lint lint-cpp package bench
define group_rule
%/.group-$(1): %/bin/python pyproject.toml
	$$*/bin/python -m pip install --quiet --group $(1)
	@touch $$@
endef
$(foreach group,$(GROUPS),$(eval $(call group_rule,$(group))))

# The module, built from this checkout and installed into the venv.
$(VENV)/.module: $(VPY) $(SOURCES)
	$(VPY) -m pip install --quiet --no-deps $(DEV_BUILD) .
	@touch $@

# ARGS: more arguments, for the demo (ARGS=--lines) or for pytest
# (ARGS="-k mirror").  Both leave .venv pointing at the venv they used, so
# that .venv/bin/python runs the demo or the tests again by hand.
ARGS ?=

demo: $(VENV)/.module $(VENV)/.group-demo
	@ln -sfn $(VENV) .venv
	$(VPY) examples/demo.py $(ARGS)
	@bash examples/command_demo.sh $(VPY)

# The tests that can run side by side do, on every core (pytest-xdist); the
# leak tests, one group, run one after another in one worker.  The fuzz tests
# run their fixed-seed profile unless HYPOTHESIS_PROFILE says otherwise.
HYPOTHESIS_PROFILE ?= ci
export HYPOTHESIS_PROFILE

test: $(VENV)/.module $(VENV)/.group-test
	@ln -sfn $(VENV) .venv
	$(VPY) -m pytest -n auto --dist loadgroup $(ARGS)

# TARGET-3.X runs TARGET with PYTHON=3.X.
test-all: $(addprefix test-,$(INTERPRETERS))
test-3.%:
	@$(MAKE) --no-print-directory test PYTHON=3.$*

# ruff only: neither builds nor needs the extension.
lint: $(VENV)/.group-lint
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

format: $(VENV)/.group-lint
	$(VENV)/bin/ruff format .

# The wheels for other Linux machines, one per interpreter: each built by its
# interpreter, then repaired by auditwheel into dist/ as the manylinux wheel
# whose tag it can honestly claim, which the oldest symbol versions of glibc,
# libstdc++ and libgcc it uses decide.
wheel: $(addprefix wheel-,$(INTERPRETERS))
wheel-3.%:
	@$(MAKE) --no-print-directory wheel-one PYTHON=3.$*

CPTAG = cp$(subst .,,$(PYVER))
.PHONY: wheel-one
wheel-one: $(VPY) $(VENV)/.group-package
	rm -rf build/wheel-$(PYVER) dist/*-$(CPTAG)-$(CPTAG)-*.whl
	$(VPY) -m pip wheel --quiet --no-deps $(DEV_BUILD) --wheel-dir build/wheel-$(PYVER) .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair --wheel-dir dist \
	  build/wheel-$(PYVER)/*.whl

# The sdist holds the project's files as git has them; each wheel has its
# layout and its manylinux tag, installs into a fresh venv of its interpreter
# and works there, and its stub matches its module (scripts/check_package.sh).
check-package: $(VENV)/.group-package
	@$(MAKE) --no-print-directory wheel
	rm -rf dist/*.tar.gz
	$(VENV)/bin/check-sdist
	$(VPY) -m build --sdist --outdir dist .
	bash scripts/check_package.sh $(VPY) dist $(INTERPRETERS)

# The test suite against the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a venv of its own.  The interpreter is not
# built with them, so the ASan runtime is preloaded, and PYTHONMALLOC=malloc
# lets ASan see every allocation.  Leak detection is off here: the interpreter
# leaves memory at exit by design; the leak tests and check-valgrind cover the
# module's own leaks.  Any sanitizer report ends the run with a failure.
ASAN_VENV := .venv-asan-$(PYVER)
ASAN_VPY := $(ASAN_VENV)/bin/python

$(ASAN_VENV)/.module: $(ASAN_VPY) $(SOURCES)
	@scripts/sanitizer_runtime.sh $(CXX) >/dev/null
	$(ASAN_VPY) -m pip install --quiet --no-deps $(DEV_BUILD) -C cmake.define.FYGP_SANITIZE=ON \
	  -C install.strip=false -C build-dir=build/asan-$(PYVER) .
	@touch $@

check-asan: $(ASAN_VENV)/.module $(ASAN_VENV)/.group-test
	ldd $$($(ASAN_VPY) -c 'import importlib.util as u; print(u.find_spec("tessarin.core.from_yaml_gen_patch").origin)') | grep -q libasan
	LD_PRELOAD=$$(scripts/sanitizer_runtime.sh $(CXX)) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_VPY) -m pytest -p no:cacheprovider

check-asan-all: $(addprefix check-asan-,$(INTERPRETERS))
check-asan-3.%:
	@$(MAKE) --no-print-directory check-asan PYTHON=3.$*

# The test suite under valgrind memcheck, against an unstripped build with
# debug information; the fuzz tests run their smallest profile and the number
# tests a few thousand floats instead of millions.  The leak
# tests are left out here: their 2.3 million calls would take most of an
# hour under valgrind, and they run natively and under ASan.  So are the
# tests marked stand_in, which generate and build whole layouts or run the
# command on the stand-in: Python for the most part, which valgrind slows
# fifty-fold, and the module's paths they take are those of its own tests.
# The other tests take every path they take.
VALGRIND_VENV := .venv-valgrind-$(PYVER)
VALGRIND_VPY := $(VALGRIND_VENV)/bin/python
VALGRIND_ARGS ?=

$(VALGRIND_VENV)/.module: $(VALGRIND_VPY) $(SOURCES)
	$(VALGRIND_VPY) -m pip install --quiet --no-deps $(DEV_BUILD) -C cmake.build-type=RelWithDebInfo \
	  -C install.strip=false -C build-dir=build/valgrind-$(PYVER) .
	@touch $@

check-valgrind: $(VALGRIND_VENV)/.module $(VALGRIND_VENV)/.group-test
	HYPOTHESIS_PROFILE=valgrind FYGP_FLOAT_SAMPLES=20000 $(VALGRIND_VPY) scripts/valgrind_check.py -- \
	  $(VALGRIND_VPY) -m pytest -p no:cacheprovider -q --ignore tests/test_leaks.py -m "not stand_in" \
	  $(VALGRIND_ARGS)

# Benchmark: the installed module against its Python twin and the twin
# compiled with mypyc; times by pyperf, instruction counts by callgrind, and
# the module's call split by where its instructions go.  The mypyc builds and
# an unstripped copy of the module are made in build/bench (their commands
# logged in build/bench/build.log).  Never fails on a timing.
# Smoke run: make bench BENCH_ARGS=--quick; more: BENCH_ARGS="--functions --growth"
BENCH_ARGS ?=

bench: $(VENV)/.module $(VENV)/.group-test $(VENV)/.group-bench
	@BENCH_BUILD_DIR=$(CURDIR)/build/bench $(VPY) bench/build.py
	@BENCH_BUILD_DIR=$(CURDIR)/build/bench $(VPY) bench/run.py $(BENCH_ARGS)

# How fast `from-yaml-gen-patch check` reads 2,000 descriptions of 20
# instances, and how fast `check --measure` builds 200 of them beside the
# generation alone (bench/check_speed.py); prints descriptions per second and
# the ratio.  Then the time and peak memory of check and regenerate on hostile
# descriptions (aliases that expand into millions of values, deep nesting)
# beside a plain one (bench/hostile_input.py).  Never fails on a figure.
bench-check: $(VENV)/.module $(VENV)/.group-demo
	$(VPY) bench/check_speed.py
	$(VPY) bench/hostile_input.py

# C++ lint: clang-format and clang-tidy (the pinned wheels of the lint-cpp
# group) over core/, clang-tidy against the compile commands of 3.11 and of
# 3.13, which between them take each side of every version test.  Needs no
# installed module.
lint-cpp: $(VENV)/.group-lint-cpp
	bash scripts/lint_cpp.sh $(VPY) 3.11 3.13

clean:
	rm -rf .venv .venv-*/ build dist
