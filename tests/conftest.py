"""Shared fixtures: the extension module, the stand-in upstream library, and a
way to run one check in a fresh interpreter."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import pytest

import tessarin.core.from_yaml_gen_patch as patch_module

MODULE = "tessarin.core.from_yaml_gen_patch"
UPSTREAM_DIR = Path(__file__).parent / "upstream"
UPSTREAM_NAMES = (
    "quillmask",
    "quillmask.read",
    "quillmask.read.from_yaml_gen",
    "quillmask.schematic",
)


@pytest.fixture(autouse=True)
def restore_module_globals():
    """Tests rebind and delete the module's globals; put them back afterwards."""
    saved = dict(vars(patch_module))
    yield
    namespace = vars(patch_module)
    if list(namespace.items()) != list(saved.items()):
        # Rebuilt in place, in the original order: the functions hold this dict.
        namespace.clear()
        namespace.update(saved)


@pytest.fixture
def mod():
    return patch_module


@pytest.fixture
def upstream(monkeypatch):
    """The stand-in upstream generator module, importable as the real one.

    Its attributes are restored after the test, and the upstream modules are
    taken out of sys.modules again so that every test starts from the same
    state: the upstream library not yet imported.
    """
    monkeypatch.syspath_prepend(str(UPSTREAM_DIR))
    import quillmask.read.from_yaml_gen as generator

    saved = dict(vars(generator))
    yield generator
    namespace = vars(generator)
    for name in set(namespace) - set(saved):
        del namespace[name]
    namespace.update(saved)


@pytest.fixture(autouse=True)
def forget_upstream():
    yield
    for name in UPSTREAM_NAMES:
        sys.modules.pop(name, None)


@pytest.fixture(scope="session")
def placement_type():
    sys.path.insert(0, str(UPSTREAM_DIR))
    try:
        from quillmask.schematic import Placement
    finally:
        sys.path.remove(str(UPSTREAM_DIR))
    return Placement


def frames(error: BaseException) -> list[str]:
    """Names of the traceback entries of `error` below the test's own frame."""
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)][1:]


def run_python(code: str, *, upstream: bool = True) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter; fails the test if it exits non-zero."""
    env = dict(os.environ)
    if upstream:
        env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(UPSTREAM_DIR), env.get("PYTHONPATH")])
        )
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result
