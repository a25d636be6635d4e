"""Shared fixtures: the extension module and its plain-Python model, the
stand-in upstream library, and a way to run one check in a fresh interpreter."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
import traceback
import types
from pathlib import Path

import pytest

import tessarin.core.from_yaml_gen_patch as patch_module
from catalog import UPSTREAM_PACKAGES
from cycles import MODEL_PATH, import_line
from records import Plain

UPSTREAM_DIR = Path(__file__).parent / "upstream"

# Whether the module runs with AddressSanitizer (make check-asan preloads its
# runtime), whose frames are several times the size of the module's own.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_collection_modifyitems(config, items):
    """When the suite runs side by side, the leak tests, which one worker runs
    one after another and which take longest together, are handed out first,
    so that the other workers take the rest meanwhile."""
    if config.pluginmanager.hasplugin("xdist") and config.getoption("numprocesses", None):
        items.sort(key=lambda item: item.get_closest_marker("xdist_group") is None)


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


class _NotChecked:
    def __repr__(self) -> str:
        return "NOT_CHECKED"


# In a table's column: this row does not check what the column holds.
NOT_CHECKED = _NotChecked()


def load_model(name: str = "model") -> types.ModuleType:
    """A fresh copy of tests/model.py as a module of its own, not entered in
    sys.modules: its globals, which its functions find each other through,
    are its alone, so rebinding them touches no other copy."""
    spec = importlib.util.spec_from_file_location(name, MODEL_PATH)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(params=["module", "model"])
def impl(request):
    """The compiled module, and the model of it in plain Python: a behaviour
    test runs against both, so that the model's rules are held to the same
    table as the module's."""
    return patch_module if request.param == "module" else load_model()


def compiled(impl: types.ModuleType) -> bool:
    """Whether `impl` is the compiled module, whose traceback entries, function
    objects and argument binding only it has."""
    return impl is patch_module


def import_as_m(impl: types.ModuleType) -> str:
    """A line of Python that binds `m` to a fresh copy of `impl`, for a test
    run in an interpreter of its own."""
    return import_line("module" if compiled(impl) else "model")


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


@pytest.fixture
def Placement(upstream):  # noqa: N802 - named as the type it gives
    """The stand-in's own, validating placement record."""
    from quillmask.schematic import Placement

    return Placement


@pytest.fixture(autouse=True)
def forget_upstream():
    yield
    # Every module of the stand-in, so that none holds on to another's old copy.
    top = UPSTREAM_PACKAGES[0]
    for name in [n for n in sys.modules if n == top or n.startswith(f"{top}.")]:
        del sys.modules[name]


@pytest.fixture(scope="session")
def record_type():
    """The placement record the tests make their records of (records.Plain)."""
    return Plain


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
