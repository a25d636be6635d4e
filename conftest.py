"""The README's examples run as a doctest against the stand-in upstream
library in tests/upstream, as a reader runs them with PYTHONPATH=tests/upstream.

Only the doctest gets the stand-in on its path, and the upstream modules are
forgotten after it, so the test suite still starts without them.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

UPSTREAM_DIR = Path(__file__).parent / "tests" / "upstream"


@pytest.fixture(autouse=True)
def upstream_for_the_readme(request):
    if request.node.path.name != "README.md":
        yield
        return
    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(UPSTREAM_DIR))
        yield
    for name in [n for n in sys.modules if n == "quillmask" or n.startswith("quillmask.")]:
        del sys.modules[name]
