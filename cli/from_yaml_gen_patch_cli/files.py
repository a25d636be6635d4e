"""Finding descriptions, reading one, and writing a file whole or not at all."""

from __future__ import annotations

import contextlib
import functools
import os
import stat
import tempfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import reading, rules

SUFFIXES = (".yaml", ".yml")


@dataclass(frozen=True)
class Found:
    """A description to read, or a path that gave none (``error``)."""

    shown: str  # the path as given, or the folder given joined with the path found under it
    path: Path
    # The folder given that it was found under, None for a file given itself.
    root: Path | None = None
    error: str | None = None


def find(arguments: Iterable[str]) -> Iterator[Found]:
    """Each description that ``arguments`` name: a file given (whatever its
    suffix), or every ``.yaml`` and ``.yml`` file under a folder given, in
    name order, hidden folders left out.  A file reached twice is read once."""
    seen: set[Path] = set()
    for argument in arguments:
        path = Path(argument)
        if path.is_dir():
            below = list(_descriptions_under(path))
            if not below:
                yield Found(argument, path, error="no .yaml or .yml files in this folder")
            for relative in below:
                found = Found(os.path.join(argument, relative), path / relative, root=path)
                if _first_time(found.path, seen):
                    yield found
        elif path.exists():
            if _first_time(path, seen):
                yield Found(argument, path)
        else:
            yield Found(argument, path, error="no such file or folder")


def _descriptions_under(folder: Path) -> Iterator[str]:
    """The description files below ``folder``, relative to it."""
    for here, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders if not f.startswith("."))
        relative = os.path.relpath(here, folder)
        for name in sorted(files):
            if name.lower().endswith(SUFFIXES):
                yield name if relative == "." else os.path.join(relative, name)


def _first_time(path: Path, seen: set[Path]) -> bool:
    key = path.resolve()
    if key in seen:
        return False
    seen.add(key)
    return True


class UnreadableError(ValueError):
    """A description that cannot be read; the message says why."""


def read_description(path: Path) -> tuple[str, dict[Any, Any]]:
    """The text of the description at ``path`` and its data, a mapping;
    UnreadableError when the file, its text or its YAML cannot be read, and
    rules.DescriptionError when what it holds is not a description."""
    try:
        text = path.read_bytes().decode()
    except OSError as error:
        raise UnreadableError(f"cannot read the file: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise UnreadableError(f"not UTF-8 text: {error}") from None
    try:
        data, places = reading.read(text)
    except reading.UnreadableError as error:
        raise UnreadableError(f"cannot read the YAML: {error}") from None
    return text, rules.as_description(data, places)


def write_atomically(target: Path, data: bytes) -> None:
    """Replaces or creates ``target`` with ``data``, whole or not at all.

    The data goes to a temporary file in the same folder (``.NAME.*.tmp``),
    which is flushed to the disk and then renamed over ``target`` in one
    step: a reader, or a run that stops at any point, finds the old file or
    the new one, never a part.  The temporary file is removed on any failure;
    only a process killed outright can leave it behind, never in place of
    ``target``.  A replaced file keeps its permissions; a new one gets those
    the umask allows.
    """
    try:
        mode = stat.S_IMODE(target.stat().st_mode)
    except FileNotFoundError:
        mode = 0o666 & ~_umask()
    descriptor, temporary = tempfile.mkstemp(
        dir=target.parent, prefix=f".{target.name}.", suffix=".tmp"
    )
    try:
        try:
            _write_all(descriptor, data)
            os.fchmod(descriptor, mode)
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]


@functools.cache
def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
