"""Finding descriptions, reading one, and writing a file whole or not at all,
never over a file that changed or appeared since it was looked at."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import reading, rules
from .shown import shown

SUFFIXES = (".yaml", ".yml")


@dataclass(frozen=True)
class Found:
    """A description to read, or a path that gave none (``error``)."""

    shown: str  # the path as given, or the folder given joined with the path found under it
    path: Path
    # The folder given that it was found under, None for a file given itself.
    root: Path | None = None
    error: str | None = None


def real(path: Path | str) -> str:
    """The path with every link followed, as far as there are links to follow.

    Unlike ``Path.resolve()``, which raises RuntimeError at a symbolic link
    that leads to itself before 3.13, it never fails: what cannot be followed
    is kept as it is.
    """
    return os.path.realpath(path)


def find(arguments: Iterable[str]) -> Iterator[Found]:
    """Each description that ``arguments`` name: a file given (whatever its
    suffix), or every ``.yaml`` and ``.yml`` file under a folder given, in
    name order, hidden folders left out.  A file reached twice is read once.
    A path that cannot be read, or a folder below which one cannot be, is a
    Found with the reason."""
    seen: set[str] = set()
    for argument in arguments:
        path = Path(argument)
        if _is_folder(path):
            found_any = False
            for relative, error in _descriptions_under(path):
                found_any = True
                shown = argument if relative == "." else os.path.join(argument, relative)
                if error is not None:
                    yield Found(shown, path / relative, root=path, error=error)
                    continue
                found = Found(shown, path / relative, root=path)
                if _first_time(found.path, seen):
                    yield found
            if not found_any:
                yield Found(argument, path, error="no .yaml or .yml files in this folder")
        else:
            error = _not_a_file(path)
            if error is not None:
                yield Found(argument, path, error=error)
            elif _first_time(path, seen):
                yield Found(argument, path)


def _is_folder(path: Path) -> bool:
    """Whether ``path`` is a folder (a link to one included); False for
    anything that cannot be looked at (a file in a folder that cannot be
    searched), whose reason _not_a_file gives."""
    try:
        return stat.S_ISDIR(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def _not_a_file(path: Path) -> str | None:
    """Why ``path``, given by name, is no file to read; None when it is one."""
    try:
        os.stat(path)
    except ValueError:  # a NUL in it: no path the system can look at
        return "no such file or folder"
    except OSError as error:
        if error.errno == errno.ELOOP:
            return "a symbolic link that leads back to itself (a loop)"
        if error.errno == errno.ENOENT and os.path.islink(path):
            return f"a symbolic link to {shown(os.readlink(path))}, which does not exist"
        if error.errno == errno.ENOENT:
            return "no such file or folder"
        return f"cannot be read: {error.strerror or error}"
    return None


def _descriptions_under(folder: Path) -> Iterator[tuple[str, str | None]]:
    """The description files below ``folder``, relative to it, each with None;
    a folder that cannot be listed, or an entry that cannot be followed, with
    the reason instead."""
    failures: list[OSError] = []
    for here, folders, names in os.walk(folder, onerror=failures.append):
        relative = os.path.relpath(here, folder)
        yield from _unlisted(folder, failures)
        folders[:] = sorted(f for f in folders if not f.startswith("."))
        for name in sorted(names):
            if name.lower().endswith(SUFFIXES):
                where = name if relative == "." else os.path.join(relative, name)
                yield where, _not_a_file(folder / where)
    # What failed after the last folder listed: the folder itself, when it
    # cannot be listed at all.
    yield from _unlisted(folder, failures)


def _unlisted(folder: Path, failures: list[OSError]) -> Iterator[tuple[str, str]]:
    """Each folder that os.walk could not list, relative to ``folder``, and why;
    the failures are taken off the list."""
    for failure in failures:
        where = failure.filename
        relative = os.path.relpath(where, folder) if isinstance(where, str | os.PathLike) else "."
        yield relative, f"this folder cannot be read: {failure.strerror or failure}"
    failures.clear()


def _first_time(path: Path, seen: set[str]) -> bool:
    key = real(path)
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
        data = read_regular(path)
    except OSError as error:
        raise UnreadableError(f"cannot read the file: {error.strerror or error}") from None
    try:
        text = data.decode()
    except UnicodeDecodeError as error:
        raise UnreadableError(f"not UTF-8 text: {error}") from None
    try:
        data, places = reading.read(text)
    except reading.UnreadableError as error:
        raise UnreadableError(f"cannot read the YAML: {error}") from None
    return text, rules.as_description(data, places)


def read_regular(path: Path) -> bytes:
    """The bytes of the regular file at ``path``; OSError (EINVAL, "not a
    regular file") for a pipe, a device or a folder, which is never read: a
    pipe would wait for a writer, a device may never end."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        return _read_all(descriptor)
    finally:
        os.close(descriptor)


def _read_all(descriptor: int) -> bytes:
    chunks = []
    while chunk := os.read(descriptor, 1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


@dataclass(frozen=True)
class Snapshot:
    """A regular file as it was read: what tells it from the same path
    changed later (its device, inode, size and modification time, and its
    bytes), and what a replacement keeps of it."""

    identity: tuple[int, int, int, int]
    data: bytes
    links: int
    mode: int
    owner: int
    group: int


class NotRegular(OSError):
    """The path holds something else than a regular file: a link, a folder, ..."""


def snapshot(path: Path) -> Snapshot | None:
    """The file at ``path`` as it is now, None when there is none; NotRegular
    when it is anything but a regular file (a symbolic link included: it is
    never followed)."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.errno == errno.ELOOP:  # O_NOFOLLOW on a link
            raise NotRegular(errno.ELOOP, "a symbolic link", str(path)) from None
        raise
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise NotRegular(errno.EINVAL, "not a regular file", str(path))
        data = _read_all(descriptor)
        # Read again after the data: a write that ended while it was read
        # shows in the size or the time.
        info = os.fstat(descriptor)
    finally:
        os.close(descriptor)
    return Snapshot(
        _identity(info),
        data,
        info.st_nlink,
        stat.S_IMODE(info.st_mode),
        info.st_uid,
        info.st_gid,
    )


def _identity(info: os.stat_result) -> tuple[int, int, int, int]:
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


class Changed(Exception):
    """The file changed, or a file appeared, after it was looked at: it is
    left as it is now."""


def _ready(target: Path) -> None:
    """Called once the new text is in its temporary file, flushed, just before
    the target is looked at again and the text put in its place.

    It does nothing: it marks the moment where another program's edit, or
    another run's file, must be noticed (the tests make one here)."""


def create(target: Path, data: bytes) -> bool:
    """Creates ``target`` with ``data``, whole or not at all, and never over a
    file: Changed when one appeared at that path meanwhile (another run, an
    editor), which is then left as it is.  True when it was created; False
    when the file that appeared holds exactly ``data`` (another run wrote
    the same), which is then as good as written.

    The data goes to a temporary file in the same folder, flushed to the
    disk, then gets the name ``target`` by a hard link, which fails when the
    name is taken; a file system without hard links gets the file created
    with O_EXCL and written in place instead.  The new file's permissions are
    those the umask allows (the kernel applies it; the umask is never read
    or changed).
    """
    temporary, descriptor = _temporary(target, 0o666)
    try:
        try:
            _write_all(descriptor, data)
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        _ready(target)
        try:
            os.link(temporary, target)
        except FileExistsError:
            return _appeared(target, data)
        except OSError as error:
            if error.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
                raise
            if not _create_in_place(target, data):
                return _appeared(target, data)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
    _sync_folder(target.parent)
    return True


def _appeared(target: Path, data: bytes) -> bool:
    """False when the file that appeared at ``target`` holds exactly
    ``data``; else Changed."""
    if _holds(target, data):
        return False
    raise Changed("a file appeared at that path while this run was writing")


def _holds(target: Path, data: bytes) -> bool:
    """Whether ``target`` is a regular file (not a link) holding exactly ``data``."""
    try:
        now = snapshot(target)
    except OSError:  # NotRegular too
        return False
    return now is not None and now.data == data


def _create_in_place(target: Path, data: bytes) -> bool:
    """Creates ``target`` with ``data``, written in place; False when a file
    is there already."""
    try:
        descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except FileExistsError:
        return False
    try:
        _write_all(descriptor, data)
        os.fsync(descriptor)
    except BaseException:
        os.close(descriptor)
        with contextlib.suppress(OSError):
            os.unlink(target)
        raise
    os.close(descriptor)
    return True


def replace(target: Path, data: bytes, old: Snapshot) -> bool:
    """Replaces the file ``target``, which was ``old`` when it was looked at,
    with ``data``, whole or not at all; Changed, and the file left as it is,
    when it is not ``old`` any more right before the replacement.  True when
    it was replaced; False when it changed meanwhile into exactly ``data``
    (another run wrote the same), which is then as good as written.

    The data goes to a temporary file in the same folder (``.NAME.*.tmp``,
    whatever TMPDIR says: a rename cannot cross file systems), which gets the
    old file's owner and group (where the process may set them) and its
    permissions, is flushed to the disk and then renamed over ``target`` in
    one step: a reader, or a run that stops at any point, finds the old file
    or the new one, never a part.  The temporary file is removed on any
    failure; only a process killed outright can leave it behind, never in
    place of ``target``.  What is left between the last comparison and the
    rename is the rename itself.
    """
    temporary, descriptor = _temporary(target, 0o600)
    try:
        try:
            _write_all(descriptor, data)
            _keep_owner(descriptor, old)
            os.fchmod(descriptor, old.mode)
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        _ready(target)
        try:
            now = snapshot(target)
        except NotRegular:
            now = None
        if now is None or now.identity != old.identity or now.data != old.data:
            if now is not None and now.data == data:
                os.unlink(temporary)
                return False
            raise Changed("it changed while this run was writing")
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(target.parent)
    return True


def _temporary(target: Path, mode: int) -> tuple[Path, int]:
    """A new temporary file beside ``target``, created with ``mode`` (less the
    umask), and its descriptor."""
    while True:
        temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            return temporary, os.open(temporary, flags, mode)
        except FileExistsError:
            continue


def _keep_owner(descriptor: int, old: Snapshot) -> None:
    """The owner and group of ``old`` on the new file: both where the process
    may set them (root, or a file of its own), else at least the group (one
    the process's user belongs to), else the process's own."""
    if (old.owner, old.group) == (os.geteuid(), os.getegid()):
        return
    try:
        os.fchown(descriptor, old.owner, old.group)
    except PermissionError:
        with contextlib.suppress(PermissionError):
            os.fchown(descriptor, -1, old.group)


def _sync_folder(folder: Path) -> None:
    """Flushes the folder's entry for a new or renamed file to the disk, where
    the system allows it."""
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]
