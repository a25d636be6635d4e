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
from collections.abc import Collection, Iterable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from types import ModuleType

from .shown import for_line, one_line


class SetupError(Exception):
    """The upstream generator, the patch or a module to import cannot be had."""


def _current() -> str:
    """The current folder's real path."""
    return os.path.realpath(os.getcwd())


def one_of(entry: object, folders: Collection[str]) -> bool:
    """Whether the ``sys.path`` entry ``entry`` is one of ``folders`` (real
    paths, os.path.realpath), comparing real paths: ``""`` is the current
    folder, as the interpreter reads the path, and a link to a folder is
    that folder.  An entry that is not a str names no folder."""
    if not isinstance(entry, str):
        return False
    return os.path.realpath(entry or os.curdir) in folders


@contextmanager
def run_folders_last(
    folders: Iterable[Path | str] = (), *, left_out: bool = False
) -> Iterator[None]:
    """``sys.path`` with every entry that is one of ``folders`` or the current
    folder moved to its end (the current folder put there when it was not on
    it), for as long as the block runs; then ``sys.path`` as it was.  With
    ``left_out``, those entries are taken off the path instead, and nothing
    is found in those folders at all."""
    saved = list(sys.path)
    cwd = _current()
    last = {cwd} | {os.path.realpath(folder) for folder in folders}
    first = [entry for entry in saved if not one_of(entry, last)]
    moved = [] if left_out else [entry for entry in saved if one_of(entry, last)]
    if not left_out and not any(one_of(entry, {cwd}) for entry in moved):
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
            f"{what}: importing {for_line(name)} exited (SystemExit: {one_line(error.code)}); "
            "a module imported here must not end the program"
        ) from None
    except BaseException as error:  # a user's module may raise anything
        raise SetupError(f"{what}: cannot import {for_line(name)}: {one_line(error)}") from None


def import_modules(names: Sequence[str], what: str = "--import") -> list[ModuleType]:
    """The user's modules, imported in order (see import_module)."""
    return [import_module(name, what) for name in names]


def shadowed(name: str, folders: Iterable[str] = ()) -> bool:
    """Whether a file ``NAME.py`` would stand in for an installed or standard
    module when Python finds it first (it does for a script run from the
    file's folder).  The files in ``folders`` (real paths: os.path.realpath)
    and in the current folder are not counted as installed; nothing is
    imported to find out."""
    if name in sys.builtin_module_names or name in sys.stdlib_module_names:
        return True
    excluded = {_current(), *folders}
    path = [entry for entry in sys.path if isinstance(entry, str) and not one_of(entry, excluded)]
    try:
        spec = importlib.machinery.PathFinder.find_spec(name, path)
    except (ImportError, ValueError, OSError):
        return False
    return spec is not None  # a namespace package too: a module found first hides it
