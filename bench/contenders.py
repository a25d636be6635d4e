"""The contenders of the benchmark and the loop that drives them.

* ``module``: the compiled module, as installed in this interpreter;
* ``twin``: its model in plain Python, ``tests/model.py``;
* ``mypyc``: the model compiled with mypyc, finding its siblings through its
  module's globals at each call, as the module does;
* ``mypyc-bound``: the model compiled as it is: mypyc binds the calls between
  its functions at build time, so it does not see a rebound sibling; it is
  shown for comparison only, marked ``*``;
* ``upstream``: the upstream generator's own ``_generate_placement_code``,
  the function a user replaces: here the stand-in's original, which writes
  the released generator's lines in plain Python.  Its lines are not the
  module's, so it is timed and counted beside the others but not held to the
  module's behaviour; it offers only the placement function, and runs only
  with the stand-in's own helpers (it hands them values that the trivial
  ones refuse).

Every contender is driven by the same loop in C, ``drive``: the itertools and
collections machinery calls the function with each argument tuple and drops
the result, so no interpreter loop runs between the calls and every contender
is called the same way (about a hundred instructions a call, which the
instruction counts show beside the module's split).
"""

from __future__ import annotations

import importlib
import os
import sys
import sysconfig
import types
from collections import deque
from collections.abc import Callable
from itertools import starmap
from pathlib import Path
from types import ModuleType
from typing import Any

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
BUILD = Path(os.environ.get("BENCH_BUILD_DIR") or REPO / "build" / "bench").resolve()
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The unstripped copy of the module (bench/build.py), one per interpreter
# version: an install for one version replaces the package for every other.
MODULE_COPY = BUILD / f"module-{sys.implementation.cache_tag}"

for path in (
    BUILD / "mypyc_bound",
    BUILD / "mypyc_twin",
    BENCH,
    REPO / "tests",
    REPO / "tests" / "upstream",
):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from catalog import MODULE, PLACEMENT, UPSTREAM  # noqa: E402

# The contenders that behave as the module does, the module first.
NAMES = ("module", "twin", "mypyc", "mypyc-bound")
UPSTREAM_OWN = "upstream"
# Every contender measured: those, and the upstream's own placement function.
MEASURED = (*NAMES, UPSTREAM_OWN)
LABELS = {
    "module": "module",
    "twin": "twin (Python)",
    "mypyc": "mypyc twin",
    "mypyc-bound": "mypyc twin, bound at build *",
    UPSTREAM_OWN: "upstream's own (stand-in)",
}
BOUND_NOTE = (
    "* not the module's rule: mypyc binds the calls between functions of one compiled"
    " module at build time, so it does not see a rebound sibling"
)

# The modules bench/build.py compiles, by contender.
BUILT = {"mypyc": "mypyc_twin", "mypyc-bound": "mypyc_bound"}

Work = tuple[tuple[Any, ...], ...]


def drive(fn: Callable[..., Any], work: Work) -> None:
    """Calls `fn` with each argument tuple of `work`, from a loop in C."""
    deque(starmap(fn, work), maxlen=0)


def import_built(name: str) -> ModuleType:
    """A module that bench/build.py compiled."""
    try:
        built = importlib.import_module(name)
    except ImportError as exc:
        sys.exit(f"bench: cannot import {name} ({exc}); run bench/build.py first")
    origin = built.__file__ or ""
    if not origin.endswith(EXT_SUFFIX):
        sys.exit(f"bench: {name} was found at {origin}, not as a compiled extension")
    return built


def offers(who: str, fn: str, helpers: str) -> bool:
    """Whether contender `who` is driven in function `fn` with the helper set
    named `helpers`."""
    return who != UPSTREAM_OWN or (fn == PLACEMENT and helpers == "realistic")


def load(module_name: str = MODULE, who: tuple[str, ...] = NAMES) -> dict[str, ModuleType]:
    """The contenders named in `who`, each the module whose globals it finds
    its siblings in."""
    loaded: dict[str, ModuleType] = {}
    for name in who:
        if name == "module":
            try:
                loaded[name] = importlib.import_module(module_name)
            except ImportError as exc:
                sys.exit(f"bench: cannot import {module_name} ({exc}); install the project first")
        elif name == "twin":
            loaded[name] = importlib.import_module("model")
        elif name == UPSTREAM_OWN:
            # Taken from the generator module as it is loaded, before any apply().
            original = getattr(importlib.import_module(UPSTREAM), PLACEMENT)
            loaded[name] = types.ModuleType(UPSTREAM_OWN)
            setattr(loaded[name], PLACEMENT, original)
        else:
            loaded[name] = import_built(BUILT[name])
    return loaded
