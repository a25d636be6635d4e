"""Rewriting the code generated from descriptions, without losing an edit.

Each description's code is written by the upstream generator,
``from_yaml_to_code(yaml_text, function_name=NAME)``, with ``apply()`` in
effect.  A file already there is replaced only when it is exactly what the
upstream generator writes for that description with its own placement lines
(a file generated before the patch and never touched) or already the patched
text; anything else is left alone unless ``force`` says otherwise.
"""

from __future__ import annotations

import enum
import importlib
import keyword
import os
import re
import sys
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

from . import files, rules, safety

UPSTREAM = "quillmask.read.from_yaml_gen"
PATCH = "tessarin.core.from_yaml_gen_patch"
# The upstream's function that apply() replaces.
PLACEMENT = "_generate_placement_code"


class SetupError(Exception):
    """The upstream generator, the patch or a module to import cannot be had."""


class NamingError(ValueError):
    """A description whose name cannot be made the name of a function."""


@dataclass(frozen=True)
class Name:
    """The function's name, also the file's (``NAME.py``), and a note when
    it had to be made from the description's."""

    identifier: str
    note: str | None = None


def name_of(description: Mapping[Any, Any], path: Path, source: str) -> Name:
    """The name of the code of ``description``, read from ``path``.

    With ``source`` "name": the description's ``name``, or its file's name
    (without the suffix) when it has none; with "file": the file's name.
    """
    given = description.get("name") if source == "name" else None
    origin = "its name"
    if given is None:
        given, origin = path.name.rsplit(".", 1)[0], "its file name"
    if not isinstance(given, str):
        raise NamingError(
            f"its name is {given!r}, not text; give it a name, or use --name-from file"
        )
    return identifier_of(given, origin)


def identifier_of(given: str, origin: str = "its name") -> Name:
    """``given`` when it is a Python identifier; else one made of it: each run
    of other characters becomes ``_``, a leading digit gets a ``_`` before it
    and a keyword one after it.  Refused when nothing of it is a letter or a
    digit, and for a special name (``__init__``), which would give the file
    a meaning of its own."""
    if given.isidentifier() and not keyword.iskeyword(given):
        made, note = given, None
    else:
        made = re.sub(r"\W+", "_", given)
        if not re.search(r"[^\W_]", made):
            raise NamingError(
                f"{origin} {given!r} has no letter or digit to make a function name of"
            )
        if made[0].isdigit():
            made = "_" + made
        if keyword.iskeyword(made):
            made += "_"
        if not made.isidentifier():
            raise NamingError(f"{origin} {given!r} cannot be made a Python identifier")
        note = f"{origin} {given!r} is not a Python identifier: function and file named {made}"
    if made.startswith("__") and made.endswith("__"):
        raise NamingError(f"{origin} {given!r} is a special name in Python; give it another")
    return Name(made, note)


class Generators:
    """The upstream generator with ``apply()`` in effect, and with its own
    placement lines for comparison (``has_unpatched`` False when they cannot
    be had: the patch was in effect before the command started)."""

    def __init__(self, module: ModuleType, own: Callable[..., Any] | None) -> None:
        self._module = module
        self._own = own
        self._patched = getattr(module, PLACEMENT)
        self.has_unpatched = own is not None

    def patched(self, yaml_text: str, name: str) -> str:
        return str(self._module.from_yaml_to_code(yaml_text, function_name=name))

    def unpatched(self, yaml_text: str, name: str) -> str | None:
        if self._own is None:
            return None
        setattr(self._module, PLACEMENT, self._own)
        try:
            return str(self._module.from_yaml_to_code(yaml_text, function_name=name))
        finally:
            setattr(self._module, PLACEMENT, self._patched)


@contextmanager
def upstream_generators(modules: Sequence[str]) -> Iterator[Generators]:
    """The generators, after importing ``modules`` (the user's, with the
    current folder on the path) and calling ``apply()``.

    The upstream's own placement function is taken before anything else is
    imported, so that a module that applies the patch when imported does not
    hide it.  Whatever the upstream module held before is put back at the end.
    """
    module = _import(UPSTREAM, "the upstream library")
    patch = _import(PATCH, "the patch")
    before = getattr(module, PLACEMENT)
    own = None if before is getattr(patch, PLACEMENT) else before
    try:
        # On the path for the whole run: a user's module may import more of
        # itself while the code is generated.
        with _current_folder_on_path():
            for name in modules:
                _import(name, "--import")
            patch.apply()
            yield Generators(module, own)
    finally:
        setattr(module, PLACEMENT, before)


def _import(name: str, what: str) -> ModuleType:
    try:
        return importlib.import_module(name)
    except Exception as error:  # a user's module may raise anything when imported
        raise SetupError(f"{what}: cannot import {name}: {type(error).__name__}: {error}") from None


@contextmanager
def _current_folder_on_path() -> Iterator[None]:
    folder = os.getcwd()
    added = folder not in sys.path and "" not in sys.path
    if added:
        sys.path.insert(0, folder)
    try:
        yield
    finally:
        if added and folder in sys.path:
            sys.path.remove(folder)


class Outcome(enum.Enum):
    WRITTEN = "written"
    CURRENT = "already current"
    LEFT_ALONE = "left alone"
    FAILED = "failed"
    SKIPPED = "skipped (not affected)"


@dataclass(frozen=True)
class Result:
    found: files.Found
    outcome: Outcome
    detail: str = ""
    target: Path | None = None
    note: str | None = None


@dataclass(frozen=True)
class Options:
    output_dir: Path | None = None
    only_affected: bool = False
    force: bool = False
    dry_run: bool = False
    name_from: str = "name"


class Run:
    """One regeneration over many descriptions; each gives one Result, and a
    failure of one stops none of the others."""

    def __init__(
        self, generators: Generators, options: Options, descriptions: Iterable[Path] = ()
    ) -> None:
        self._generators = generators
        self._options = options
        self._targets: dict[Path, str] = {}
        # The descriptions of the run, which no code is ever written over
        # (a file given by name may have any suffix, .py included).
        self._descriptions = {path.resolve() for path in descriptions}
        # The names the generated function uses, read from the generator's
        # text for a probe when the first description needs them.
        self._reserved: safety.Reserved | None = None

    def regenerate(self, found: files.Found) -> Result:
        if found.error is not None:
            return Result(found, Outcome.FAILED, found.error)
        known = _Known()
        try:
            return self._regenerate(found, known)
        except _Failed as failure:
            return Result(found, Outcome.FAILED, str(failure), known.target, known.note)

    def _regenerate(self, found: files.Found, known: _Known) -> Result:
        try:
            text, description = files.read_description(found.path)
            if self._options.only_affected and not rules.affected(description):
                return Result(found, Outcome.SKIPPED)
            name = name_of(description, found.path, self._options.name_from)
        except (files.UnreadableError, rules.DescriptionError, NamingError) as error:
            raise _Failed(str(error)) from None
        # No code is written for a description whose parts would run.
        if self._reserved is None:
            generators = self._generators
            self._reserved = safety.reserved_by(
                [lambda t: generators.patched(t, None), lambda t: generators.unpatched(t, None)]
            )
        unsafe = safety.problems(
            description,
            self._reserved.names,
            function_names=[name.identifier],
            sampled=self._reserved.sampled,
        )
        if unsafe:
            raise _Failed(safety.refusal(unsafe))
        known.note = name.note
        known.target = target = self._target(found, name)
        self._claim(target, found)
        try:
            code = self._generators.patched(text, name.identifier)
        except Exception as error:  # the upstream generator refuses the description
            raise _Failed(_refusal(error)) from None
        outcome, detail = self._decide(target, text, name.identifier, code)
        if outcome is Outcome.WRITTEN and not self._options.dry_run:
            try:
                target.parent.mkdir(parents=True, exist_ok=True)
                files.write_atomically(target, code.encode())
            except OSError as error:
                raise _Failed(f"cannot write it: {error}") from None
        return Result(found, outcome, detail, target, name.note)

    def _target(self, found: files.Found, name: Name) -> Path:
        """Where the code goes: NAME.py beside the description, or in the same
        place under the output folder."""
        if self._options.output_dir is None:
            folder = base = found.path.parent
        else:
            folder = base = self._options.output_dir
            if found.root is not None:
                folder = base / found.path.parent.relative_to(found.root)
        target = folder / f"{name.identifier}.py"
        # The name is an identifier and the folders are the ones walked, so
        # this holds; it is checked because a path from a description must
        # never lead out of the folder its code belongs in.
        if not target.resolve().is_relative_to(base.resolve()):
            raise _Failed(f"{target} is outside {base}")
        return target

    def _claim(self, target: Path, found: files.Found) -> None:
        """Fails when the file is a description, this one or another of the
        run, or when another description of this run has the same file."""
        resolved = target.resolve()
        if resolved in self._descriptions or resolved == found.path.resolve():
            raise _Failed(
                f"its file {target} is a description of this run; it is never written over "
                "(give the description another name, or another --output-dir)"
            )
        other = self._targets.setdefault(resolved, found.shown)
        if other != found.shown:
            raise _Failed(f"its file {target} is also the file of {other}; give them other names")

    def _decide(self, target: Path, text: str, name: str, code: str) -> tuple[Outcome, str]:
        if target.is_symlink() or (target.exists() and not target.is_file()):
            raise _Failed(f"{target} is not a regular file; it is never replaced")
        if not target.exists():
            return Outcome.WRITTEN, "a new file"
        try:
            existing = target.read_bytes()
        except OSError as error:
            raise _Failed(f"cannot read {target}: {error.strerror or error}") from None
        if existing == code.encode():
            return Outcome.CURRENT, ""
        try:
            unpatched = self._generators.unpatched(text, name)
        except Exception:  # the upstream's own lines fail on it: the file is not theirs
            unpatched = None
        if unpatched is not None and existing == unpatched.encode():
            return Outcome.WRITTEN, "it replaces the unpatched generator's file"
        if self._options.force:
            return Outcome.WRITTEN, "--force: it replaces a file that is not the generator's"
        if not self._generators.has_unpatched:
            return Outcome.LEFT_ALONE, (
                "the patch was in effect before this command started, so the file cannot be "
                "told from an edited one; --force replaces it"
            )
        return Outcome.LEFT_ALONE, (
            "it is neither the unpatched nor the patched generator's text for this "
            "description (edited by hand, or generated with other options); --force replaces it"
        )


@dataclass
class _Known:
    """What is known of a description's file so far, for the report of a failure."""

    target: Path | None = None
    note: str | None = None


class _Failed(Exception):
    """One description cannot be regenerated; the message says why."""


def _refusal(error: Exception) -> str:
    return f"the upstream generator refused it: {type(error).__name__}: {error}"
