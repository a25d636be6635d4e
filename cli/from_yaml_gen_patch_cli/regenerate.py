"""Rewriting the code generated from descriptions, without losing an edit.

Each description's code is written by the upstream generator,
``from_yaml_to_code(yaml_text, function_name=NAME)``, with ``apply()`` in
effect.  A file already there is replaced only when it is what the upstream
generator writes for that description with its own placement lines (a file
generated before the patch and never touched) or already the patched text;
anything else is left alone unless ``force`` says otherwise.

Files are taken as users save them: the function may have any name (the
generator's own default, ``create_component``, above all), the lines may
end in LF or CRLF, the text in any number of line ends (an editor adds one)
and start with a byte order mark; a file may be named after the
description's file rather than its ``name``.  A file rewritten keeps all of
that, so that only the lines that change differ.
"""

from __future__ import annotations

import ast
import enum
import os
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path

from . import files, importing, rules, safety
from .generators import Generators
from .naming import Name, NamingError, identifier_of, name_of
from .output import plural
from .shown import for_line, one_line

# The most characters of a reason a result line holds.
LONGEST_REASON = 500
# The largest file compared with the generator's text: a generated file is a
# few kilobytes, and a larger one is taken for an edited one without being
# parsed.
LARGEST_COMPARED = 8 << 20
# The command's own top-level package: a file of that name in the current
# folder is what ``python -m`` imports in its place, before the command runs.
OWN_PACKAGE = __name__.partition(".")[0]


class Outcome(enum.Enum):
    WRITTEN = "written"
    CURRENT = "already current"
    LEFT_ALONE = "left alone"
    FAILED = "failed"
    SKIPPED = "skipped (not affected)"
    OTHER = "skipped: not layout descriptions"


@dataclass(frozen=True)
class Result:
    found: files.Found
    outcome: Outcome
    detail: str = ""
    target: Path | None = None
    notes: tuple[str, ...] = ()


@dataclass(frozen=True)
class Options:
    output_dir: Path | None = None
    only_affected: bool = False
    force: bool = False
    dry_run: bool = False
    name_from: str = "name"
    # A file given by name that is not a layout description is skipped, as
    # one found in a folder is, rather than failed.
    skip_others: bool = False


# The byte order mark, as a decoded text starts with it.
BOM = "\ufeff"


@dataclass(frozen=True)
class Form:
    """How a file's lines end, LF or CRLF, how many line ends follow its last
    line, and whether it starts with a byte order mark (as some editors
    write UTF-8): what a rewritten file keeps."""

    ending: str = "\n"
    final: int = 0
    bom: bool = False

    def apply(self, code: str) -> bytes:
        text = code.rstrip("\n").replace("\n", self.ending) + self.ending * self.final
        return ((BOM if self.bom else "") + text).encode()


def read_form(data: bytes) -> tuple[str, Form] | None:
    """The text of a file with its lines ending in LF, without line ends
    after its last line and without a byte order mark, and its form; None
    when it is not UTF-8 text or its lines end in both ways (or in a lone
    CR)."""
    try:
        text = data.decode()
    except UnicodeDecodeError:
        return None
    bom = text.startswith(BOM)
    text = text.removeprefix(BOM)
    ending = "\n"
    if "\r" in text:
        crlf = text.count("\r\n")
        if crlf != text.count("\r") or crlf != text.count("\n"):
            return None
        ending, text = "\r\n", text.replace("\r\n", "\n")
    body = text.rstrip("\n")
    return body, Form(ending, len(text) - len(body), bom)


def defined_function(text: str) -> str | None:
    """The name of the one function that ``text`` defines at its top level, as
    the generator's text defines one; None when it defines none or several, or
    is not Python.  The text is parsed, never run."""
    if len(text) > LARGEST_COMPARED:
        return None
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    names = [
        node.name for node in tree.body if isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef)
    ]
    return names[0] if len(names) == 1 else None


def globals_read(code: str) -> frozenset[str]:
    """The names that the generated ``code`` imports or reads without binding
    them itself: a function of one of these names would stand in for what
    the code reads (``def Component()`` makes ``Component()`` call itself)."""
    tree = ast.parse(code)
    loaded, stored = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (loaded if isinstance(node.ctx, ast.Load) else stored).add(node.id)
        elif isinstance(node, ast.alias):
            loaded.add(node.asname or node.name.partition(".")[0])
    return frozenset(loaded - stored)


def code_folder(found: files.Found, output_dir: Path | None) -> tuple[Path, Path]:
    """The folder a description's code goes in: beside it, or in the same
    place under the output folder; and the folder it must stay within."""
    if output_dir is None:
        return found.path.parent, found.path.parent
    if found.root is None:
        return output_dir, output_dir
    return output_dir / found.path.parent.relative_to(found.root), output_dir


def run_folders(found: Iterable[files.Found], output_dir: Path | None) -> set[Path]:
    """The folders a run reads descriptions from and writes code into."""
    folders: set[Path] = set()
    for each in found:
        if each.error is not None:
            continue  # nothing is read from it or written for it
        folders.add(each.path.parent)
        folders.add(code_folder(each, output_dir)[0])
    return folders


class Run:
    """One regeneration over many descriptions; each gives one Result, and a
    failure of one stops none of the others."""

    def __init__(
        self, generators: Generators, options: Options, descriptions: Iterable[Path] = ()
    ) -> None:
        self._generators = generators
        self._options = options
        self._targets: dict[str, str] = {}
        # The descriptions of the run, which no code is ever written over
        # (a file given by name may have any suffix, .py included).
        paths = list(descriptions)
        self._descriptions = {files.real(path) for path in paths}
        # The folders of the run, whose files are not installed modules.
        self._folders = {files.real(path.parent) for path in paths}
        if options.output_dir is not None:
            self._folders.add(files.real(options.output_dir))
        # The names the generated function uses, read from the generator's
        # text for a probe when the first description needs them.
        self._reserved: safety.Reserved | None = None

    def regenerate(self, found: files.Found) -> Result:
        if found.error is not None:
            return Result(found, Outcome.FAILED, found.error)
        known = _Known()
        try:
            return self._regenerate(found, known)
        except _Undecided as undecided:
            detail = one_line(str(undecided), LONGEST_REASON)
            return Result(found, Outcome.LEFT_ALONE, detail, None, known.notes)
        except _Failed as failure:
            # Cut, as every message is: a reason may quote a part of the
            # description, which may be of any size.
            detail = one_line(str(failure), LONGEST_REASON)
            return Result(found, Outcome.FAILED, detail, known.target, known.notes)
        except Exception as error:  # any other failure of one description stops no other
            detail = f"an error this command did not foresee: {one_line(error)}"
            return Result(found, Outcome.FAILED, detail, known.target, known.notes)

    def _regenerate(self, found: files.Found, known: _Known) -> Result:
        try:
            text, description = files.read_description(found.path)
        except rules.NotADescription as error:
            if found.root is not None or self._options.skip_others:
                return Result(found, Outcome.OTHER)
            raise _Failed(str(error)) from None
        except (files.UnreadableError, rules.DescriptionError) as error:
            raise _Failed(str(error)) from None
        try:
            if self._options.only_affected and not rules.affected(description):
                return Result(found, Outcome.SKIPPED)
            name = name_of(description, found.path, self._options.name_from)
        except (rules.DescriptionError, NamingError) as error:
            raise _Failed(str(error)) from None
        # No code is written for a description whose parts would run.
        if self._reserved is None:
            self._reserved = safety.reserved_by(self._generators)
        refusal = safety.refusal(description, found.path, self._reserved, self._options.name_from)
        if refusal is not None:
            raise _Failed(refusal)
        if name.note is not None:
            known.notes += (name.note,)
        chosen = self._target(found, name, text, known)
        known.target = chosen.path
        self._claim(chosen.path, found)
        if chosen.old is None:
            return self._create(found, known, chosen.path, text, name.identifier)
        return self._replace(found, known, chosen)

    def _create(
        self, found: files.Found, known: _Known, target: Path, text: str, name: str
    ) -> Result:
        code = self._generate(text, name)
        if importing.shadowed(name, {*self._folders, files.real(target.parent)}):
            known.notes += (_shadowing(target, name),)
        if not self._options.dry_run:

            def create() -> bool:
                target.parent.mkdir(parents=True, exist_ok=True)
                return files.create(target, code.encode())

            unwritten = _unless_written(found, known, target, create)
            if unwritten is not None:
                return unwritten
        return Result(found, Outcome.WRITTEN, "a new file", target, known.notes)

    def _replace(self, found: files.Found, known: _Known, chosen: _Existing) -> Result:
        assert chosen.old is not None
        target, old = chosen.path, chosen.old
        outcome, detail = self._decide(chosen)
        if outcome is Outcome.WRITTEN and old.links > 1 and not self._options.force:
            others = old.links - 1
            outcome = Outcome.LEFT_ALONE
            detail = (
                f"it has {others} other hard {plural(others, 'link')}, which a new file "
                "would part from it; --force replaces it"
            )
        if outcome is Outcome.WRITTEN and not self._options.dry_run:
            unwritten = _unless_written(
                found,
                known,
                target,
                lambda: files.replace(target, chosen.form.apply(chosen.code), old),
            )
            if unwritten is not None:
                return unwritten
        return Result(found, outcome, detail, target, known.notes)

    def _decide(self, chosen: _Existing) -> tuple[Outcome, str]:
        if chosen.outcome is Outcome.CURRENT:
            return Outcome.CURRENT, ""
        if chosen.outcome is Outcome.WRITTEN:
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

    def _generate(self, text: str, name: str) -> str:
        """The patched code, with ``name`` for its function; _Failed when the
        upstream generator refuses the description, or the name is one the
        code itself reads."""
        try:
            code = self._generators.patched(text, name)
        except Exception as error:  # the upstream generator refuses the description
            raise _Failed(f"the upstream generator refused it: {one_line(error)}") from None
        try:
            clash = name in globals_read(code)
        except (SyntaxError, ValueError, RecursionError, MemoryError):
            clash = False  # not for this command to judge: the generator wrote it
        if clash:
            raise _Failed(
                f"its function's name {name} is a name the generated code itself reads "
                "(it would stand in for it); give the description another name"
            )
        return code

    def _target(self, found: files.Found, name: Name, text: str, known: _Known) -> _Existing:
        """The file that holds the description's code, in the folder where it
        is looked for: of the files named after the description's file and
        after its name (``chip.py`` and ``NAME.py`` for ``chip.yaml``), the
        first that is the generator's text for it, unpatched or patched;
        else the one of them that exists, when one does; else a new
        ``NAME.py``.  When both exist and neither is the generator's, which
        one holds the code cannot be told, and both are left alone."""
        folder, base = code_folder(found, self._options.output_dir)
        stems = []
        try:
            stems.append(identifier_of(found.path.stem).identifier)
        except NamingError:
            pass  # a file name no function can be named after: no such file
        stems.append(name.identifier)
        existing = []
        for stem in dict.fromkeys(stems):
            path = folder / f"{stem}.py"
            if os.path.lexists(path) and files.real(path) not in self._descriptions:
                looked = self._look(path, base, text, name.identifier)
                if looked is not None:
                    existing.append(looked)
        theirs = [each for each in existing if each.outcome is not None]
        for other in theirs[1:]:
            known.notes += (
                f"{for_line(other.path)} is the generator's text for this description too; "
                "it is left as it is",
            )
        if theirs:
            chosen = theirs[0]
        elif len(existing) == 1:
            chosen = existing[0]
        elif existing:
            raise _Undecided(
                f"both {' and '.join(for_line(each.path) for each in existing)} are here, and "
                "neither is the generator's text for this description (edited by hand, or "
                "generated with other options), so which one holds its code cannot be told; "
                "move the one that does not aside, and the other is taken (--force replaces it)"
            )
        else:
            target = folder / f"{name.identifier}.py"
            # The name is an identifier and the folders are the ones walked;
            # this is checked because a path from a description must never
            # lead out of the folder its code belongs in (through a linked
            # folder, say).
            if self._outside(target, base):
                raise _Failed(
                    f"{for_line(target)} leads outside {for_line(base)} through a symbolic link"
                )
            return _Existing(target)
        if chosen.error is not None:
            raise _Failed(chosen.error)
        return chosen

    def _look(self, path: Path, base: Path, text: str, name: str) -> _Existing | None:
        """What the existing file at ``path`` is: the generator's text for the
        description (the outcome its replacement has), another text, or
        something that is never replaced (its error); None when it is gone."""
        shown_path = for_line(path)
        if os.path.islink(path):
            where = "to outside the folder" if self._outside(path, base) else "to another file"
            return _Existing(
                path, error=f"{shown_path} is a symbolic link {where}; links are never replaced"
            )
        if self._outside(path, base):
            return _Existing(
                path, error=f"{shown_path} leads outside {for_line(base)} through a symbolic link"
            )
        try:
            old = files.snapshot(path)
        except files.NotRegular as error:
            return _Existing(path, error=f"{shown_path} is {error.strerror}; it is never replaced")
        except OSError as error:
            return _Existing(path, error=f"cannot read {shown_path}: {error.strerror or error}")
        if old is None:
            return None
        read = read_form(old.data)
        defined = None if read is None else defined_function(read[0])
        # The file keeps its function's name; an edited file that defines no
        # one function is compared (and replaced under --force) with the
        # name a new file gets.
        code = self._generate(text, defined or name)
        if read is None:
            return _Existing(path, old, code=code)
        body, form = read
        if defined is None:
            return _Existing(path, old, form, code)
        if body == code.rstrip("\n"):
            return _Existing(path, old, form, code, Outcome.CURRENT)
        try:
            unpatched = self._generators.unpatched(text, defined)
        except Exception:  # the upstream's own lines fail on it: the file is not theirs
            unpatched = None
        if unpatched is not None and body == unpatched.rstrip("\n"):
            return _Existing(path, old, form, code, Outcome.WRITTEN)
        return _Existing(path, old, form, code)

    @staticmethod
    def _outside(target: Path, base: Path) -> bool:
        return not Path(files.real(target)).is_relative_to(files.real(base))

    def _claim(self, target: Path, found: files.Found) -> None:
        """Fails when the file is a description, this one or another of the
        run, or when another description of this run has the same file."""
        resolved = files.real(target)
        if resolved in self._descriptions or resolved == files.real(found.path):
            raise _Failed(
                f"its file {for_line(target)} is a description of this run; it is never written "
                "over (give the description another name, or another --output-dir)"
            )
        other = self._targets.setdefault(resolved, found.shown)
        if other != found.shown:
            raise _Failed(
                f"its file {for_line(target)} is also the file of {for_line(other)}; give them "
                "other names"
            )


def _shadowing(target: Path, name: str) -> str:
    """The note on a new file named as a module that Python has or that is
    installed."""
    where = for_line(target.parent)
    if name == OWN_PACKAGE:
        return (
            f"{for_line(target.name)} shadows this command's own package {name} for scripts "
            f"run from {where}: python -m {__package__} run there imports the file instead "
            "(the from-yaml-gen-patch command is not affected); give the description another "
            "name if that matters"
        )
    return (
        f"{for_line(target.name)} shadows the module {name} for scripts run from {where} "
        "(Python finds the file there first); give the description another name if that "
        "matters"
    )


@dataclass(frozen=True)
class _Existing:
    """A file that may hold a description's code, as it was looked at: a new
    one (``old`` None and no ``error``), or an existing one, with the
    patched code to put in its place (its function's name kept), and the
    outcome of replacing it when it is the generator's text (CURRENT for the
    patched text, WRITTEN for the unpatched), None when it is not; or why it
    is never replaced (``error``)."""

    path: Path
    old: files.Snapshot | None = None
    form: Form = Form()
    code: str = ""
    outcome: Outcome | None = None
    error: str | None = None


@dataclass
class _Known:
    """What is known of a description's file so far, for the report of a failure."""

    target: Path | None = None
    notes: tuple[str, ...] = ()


def _unless_written(
    found: files.Found, known: _Known, target: Path, write: Callable[[], bool]
) -> Result | None:
    """Runs ``write`` (files.create or files.replace for ``target``): None when
    it wrote the file, else what became of it: left alone when the file
    changed or appeared meanwhile, already current when another run wrote the
    same text meanwhile; _Failed when it cannot be written."""
    try:
        written = write()
    except files.Changed as change:
        return Result(found, Outcome.LEFT_ALONE, str(change), target, known.notes)
    except OSError as error:
        raise _Failed(f"cannot write it: {error.strerror or error}") from None
    if not written:
        return Result(found, Outcome.CURRENT, "", target, known.notes)
    return None


class _Failed(Exception):
    """One description cannot be regenerated; the message says why."""


class _Undecided(Exception):
    """Which file holds a description's code cannot be told: both are left alone."""
