# Set-up and checks.  Every target creates what it needs on a fresh clone:
# only Python 3.12, a C++ compiler and the package index are assumed.

# The interpreter: python3.12 when it runs, else pyenv's 3.12 (installed but
# not selected on many machines).  Override with `make PYTHON=/path/to/python3.12`.
PYTHON ?= $(shell python3.12 -c 'import sys; print(sys.executable)' 2>/dev/null || \
            PYENV_VERSION=3.12 python3.12 -c 'import sys; print(sys.executable)' 2>/dev/null)

VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.installed
SOURCES := pyproject.toml CMakeLists.txt $(wildcard core/*)

.PHONY: all demo test lint format clean check-package python-check

all: test

python-check:
	@if [ -z "$(PYTHON)" ]; then \
	  echo "error: no Python 3.12 found."; \
	  echo "Install CPython 3.12 with its headers (pyenv install 3.12, or your system's python3.12 and python3.12-dev)"; \
	  echo "or point to it: make PYTHON=/path/to/python3.12"; \
	  exit 1; \
	fi
	@$(PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' || \
	  { echo "error: $(PYTHON) is not Python 3.12"; exit 1; }

$(VPY): | python-check
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

$(STAMP): $(VPY) $(SOURCES)
	$(VPY) -m pip install --quiet ".[test]"
	@touch $@

demo: $(STAMP)
	$(VPY) examples/demo.py

test: $(STAMP)
	$(VPY) -m pytest

lint: $(STAMP)
	$(VPY) -m ruff check .
	$(VPY) -m ruff format --check .

# The wheel's layout, and the stub checked against the installed module.
check-package: $(STAMP)
	rm -rf dist
	$(VPY) -m pip wheel --quiet --no-deps --wheel-dir dist .
	$(VPY) scripts/check_wheel.py dist
	cd /tmp && MYPYPATH=$(CURDIR)/tests/upstream $(CURDIR)/$(VPY) -m mypy.stubtest tessarin.core.from_yaml_gen_patch

# Benchmark: the installed module against its Python twin, the twin compiled
# with mypyc and the C++ floor, all built into build/bench.  Prints ratios and
# targets, never fails on a timing.  Smoke run: make bench BENCH_ARGS=--quick
BENCH_ARGS ?=
BENCH_STAMP := $(VENV)/.bench-installed

$(BENCH_STAMP): $(VPY)
	$(VPY) -m pip install --quiet "mypy>=1.10" setuptools
	@touch $@

.PHONY: bench
bench: $(STAMP) $(BENCH_STAMP)
	BENCH_BUILD_DIR=$(CURDIR)/build/bench $(VPY) bench/build.py
	BENCH_BUILD_DIR=$(CURDIR)/build/bench $(VPY) bench/run.py $(BENCH_ARGS)

format: $(STAMP)
	$(VPY) -m ruff format .

clean:
	rm -rf $(VENV) build dist
