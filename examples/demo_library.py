"""The demo's component library, activated when this module is imported.

``from-yaml-gen-patch check --measure --import examples.demo_library`` takes
it as it takes a project's own module that activates its library.  It is the
tests' library (``tests/cells.py``) on the stand-in upstream library, which
must be importable (``PYTHONPATH=tests/upstream``, as ``make demo`` sets it).
"""

from __future__ import annotations

import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))

from quillmask.library import activate  # noqa: E402

import cells  # noqa: E402

activate(cells.library())
