"""What the command imports, and from where.

The command imports nothing from the folders it reads and writes: a file
there (a description named ``pydantic`` has its code in ``pydantic.py``)
must never stand in for an installed module, neither while the command
starts nor when a module is imported later in the run (the upstream library
imports some of its own lazily).  So for the whole run, the folders of the
run (the descriptions' folders, the output folder and the current folder)
come last on ``sys.path``, after everything installed; the user's own
modules (``--import``) are still found there, with their siblings, since the
current folder is on the path, last.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import os
import sys
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from types import ModuleType


class SetupError(Exception):
    """The upstream generator, the patch or a module to import cannot be had."""


@contextmanager
def run_folders_last(folders: Iterable[Path | str] = ()) -> Iterator[None]:
    """``sys.path`` with every entry that is one of ``folders`` or the current
    folder moved to its end (the current folder put there when it was not on
    it), for as long as the block runs; then ``sys.path`` as it was."""
    saved = list(sys.path)
    cwd = os.getcwd()
    last = {os.path.realpath(cwd)} | {os.path.realpath(folder) for folder in folders}
    first, moved = [], []
    for entry in saved:
        # "" is the current folder, as the interpreter reads the path.
        where = entry if isinstance(entry, str) else None
        if where is not None and os.path.realpath(where or cwd) in last:
            moved.append(entry)
        else:
            first.append(entry)
    if not any(os.path.realpath(entry or cwd) == os.path.realpath(cwd) for entry in moved):
        moved.append(cwd)
    sys.path[:] = first + moved
    try:
        yield
    finally:
        sys.path[:] = saved


def import_module(name: str, what: str) -> ModuleType:
    """The module ``name``, imported; SetupError, saying ``what`` it was for,
    when importing it fails in any way (a module may raise anything, or exit,
    when imported).  KeyboardInterrupt is left to end the run as an
    interruption."""
    try:
        return importlib.import_module(name)
    except KeyboardInterrupt:
        raise
    except SystemExit as error:
        raise SetupError(
            f"{what}: importing {name} exited (SystemExit: {_brief(error.code)}); "
            "a module imported here must not end the program"
        ) from None
    except BaseException as error:  # a user's module may raise anything
        raise SetupError(
            f"{what}: cannot import {name}: {type(error).__name__}: {_brief(error)}"
        ) from None


def import_modules(names: Sequence[str], what: str = "--import") -> list[ModuleType]:
    """The user's modules, imported in order (see import_module)."""
    return [import_module(name, what) for name in names]


def _brief(value: object, limit: int = 300) -> str:
    """The text of an error on one line, cut to a few lines' worth: a message
    may hold a value of any size, and a result is reported on one line."""
    try:
        text = str(value)
    except Exception:  # an error whose text cannot be made
        text = f"<{type(value).__name__}>"
    return one_line(text, limit)


def one_line(text: str, limit: int) -> str:
    """``text`` on one line (its line breaks made spaces), cut to ``limit``
    characters with an ellipsis."""
    if len(text) > limit:
        text = text[:limit] + "..."
    return " ".join(text.splitlines())


def brief(error: BaseException) -> str:
    """``Type: message`` of ``error``, the message cut to a few lines' worth."""
    return f"{type(error).__name__}: {_brief(error)}"


def shadowed(name: str, folders: Iterable[str] = ()) -> bool:
    """Whether a file ``NAME.py`` would stand in for an installed or standard
    module when Python finds it first (it does for a script run from the
    file's folder).  The files in ``folders`` (real paths: os.path.realpath)
    and in the current folder are not counted as installed; nothing is
    imported to find out."""
    if name in sys.builtin_module_names or name in sys.stdlib_module_names:
        return True
    cwd = os.getcwd()
    excluded = {os.path.realpath(cwd), *folders}
    path = [
        entry
        for entry in sys.path
        if isinstance(entry, str) and os.path.realpath(entry or cwd) not in excluded
    ]
    try:
        spec = importlib.machinery.PathFinder.find_spec(name, path)
    except (ImportError, ValueError, OSError):
        return False
    return spec is not None  # a namespace package too: a module found first hides it
