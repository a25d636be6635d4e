"""The command line: ``check`` and ``regenerate``."""

from __future__ import annotations

import argparse
import functools
import io
import os
import shutil
import sys
import time
import unicodedata
from collections import Counter
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TextIO

from . import files, measure, output, regenerate, rules, safety
from .generators import upstream_generators
from .importing import SetupError
from .output import CLEAN, FOUND, PROG, TROUBLE, Checked, plural
from .shown import LIMIT, for_line, one_line

DISTRIBUTION = "tessarin-core-from-yaml-gen-patch"


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with ``argv`` (the process's arguments when None) and
    returns its exit status."""
    arguments = _parser().parse_args(argv)
    try:
        os.getcwd()
    except OSError as error:
        # Relative paths, the path Python imports from and the folders kept
        # last on it all start from the current folder.
        print(
            f"{PROG}: error: the current folder cannot be found ({error.strerror}): it was "
            "removed, or cannot be reached; run the command from a folder that exists",
            file=sys.stderr,
        )
        return TROUBLE
    try:
        if arguments.command == "check":
            return check(arguments)
        return regenerate_files(arguments)
    except KeyboardInterrupt:
        Progress.clear_shown()
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # Whoever read the output stopped reading (`check | head`): stop
        # quietly, as a program killed by SIGPIPE does, and keep the
        # interpreter from failing on the output still buffered at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return SIGPIPE_STATUS


# The exit status of a program that SIGPIPE ended, as shells report it.
SIGPIPE_STATUS = 128 + 13


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=_prog(),
        description=(
            "Finds the layout descriptions whose code the released generator gets wrong "
            "(check) and rewrites their code with the patch in effect (regenerate)."
        ),
    )
    parser.add_argument("--version", action=_Version, help="show the version and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    check_parser = commands.add_parser(
        "check",
        help="which instances the released generator's code places wrongly, and why",
        description=(
            "Lists the affected instances of each description, where each is in the file and "
            "the rule that affects it. YAML files in a folder that are not layout descriptions "
            "are skipped. Exit status: 0 nothing affected, 1 something affected, "
            "2 a description could not be read or cannot be generated safely."
        ),
    )
    _add_paths(check_parser)
    check_parser.add_argument("--json", action="store_true", help="one JSON object, for tools")
    check_parser.add_argument(
        "--skip-others",
        action="store_true",
        help="skip a file given by name that is not a layout description, as in a folder",
    )
    check_parser.add_argument(
        "--quiet", action="store_true", help="no progress, and only the summary line"
    )
    measure.add_options(check_parser)

    regen = commands.add_parser(
        "regenerate",
        help="write each description's code with the patch in effect",
        description=(
            "Writes the code of each description, beside it or under --output-dir, into the "
            "file that holds it (FILE.py after the description's file or NAME.py after its "
            "name, whichever is the generator's text for it) or a new NAME.py with def NAME(). "
            "An existing file is replaced only when it "
            "is the unpatched generator's text for that description (its function's name, line "
            "ends and final newlines kept) or already the patched one. Exit status: 0 all "
            "written or current, 1 a file was left alone, 2 something failed."
        ),
    )
    _add_paths(regen)
    regen.add_argument(
        "--only-affected", action="store_true", help="only the descriptions check flags"
    )
    regen.add_argument("--output-dir", type=Path, metavar="DIR", help="write the files under DIR")
    regen.add_argument(
        "--force", action="store_true", help="also replace files that are not the generator's"
    )
    regen.add_argument(
        "--dry-run",
        action="store_true",
        help="say what would be done and do nothing; exit status 1 when a file is not current",
    )
    regen.add_argument(
        "--import",
        dest="modules",
        action="append",
        default=[],
        metavar="MODULE",
        help="import MODULE first (repeatable), e.g. the one that activates your component library",
    )
    regen.add_argument(
        "--name-from",
        choices=("name", "file"),
        default="name",
        help="name function and file after the description's name (default) or its file name",
    )
    regen.add_argument(
        "--quiet",
        action="store_true",
        help="no progress, and only the files left alone, the failures and the summary",
    )
    regen.add_argument(
        "--skip-others",
        action="store_true",
        help="skip a file given by name that is not a layout description, as in a folder "
        "(for hooks that pass every YAML file)",
    )
    return parser


def _add_paths(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "paths", nargs="+", metavar="PATH", help="a description, or a folder of them"
    )


def _prog() -> str:
    if Path(sys.argv[0]).name == "__main__.py":
        return f"{Path(sys.executable).name} -m {__package__}"
    return PROG


class _Version(argparse.Action):
    """--version, which reads the package's metadata only when asked: the
    reader of metadata takes longer to import than a hundred descriptions
    take to check."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *_: object) -> None:
        from importlib import metadata

        try:
            version = metadata.version(DISTRIBUTION)
        except metadata.PackageNotFoundError:
            version = "unknown"
        print(f"{parser.prog} {version}")
        parser.exit()


def check(arguments: argparse.Namespace) -> int:
    if measure.wanted(arguments):
        return check_measured(arguments)
    found = list(files.find(arguments.paths))
    # Asked of the installed generator once, when a description needs it.
    reserved = functools.cache(safety.installed)
    results = []
    with Progress("check", len(found), enabled=not arguments.quiet) as progress:
        for each in found:
            progress.step(each.shown)
            checked = check_one(each, reserved=reserved, skip_others=arguments.skip_others)
            results.append(checked)
            _print_lines(arguments, progress, output.lines(checked))
    if arguments.json:
        print(output.as_json(output.entry(r) for r in results))
    else:
        print(output.summary("check", [output.kind(r) for r in results]))
    return output.status(results)


def check_measured(arguments: argparse.Namespace) -> int:
    """``check --measure``: check's findings, measured (see measure)."""
    if not arguments.measure:
        error = "--import and --picture go with --measure, which builds the layouts"
        return _cannot_start(arguments, error, f"{PROG} check: error: {error}")
    found = list(files.find(arguments.paths))
    results: list[measure.Measured] = []
    pictures = None
    if arguments.picture is not None:
        from .picture import Pictures  # only a run that draws needs it

        pictures = Pictures(arguments.picture, (each.path for each in found))
    try:
        # The folders of the descriptions and pictures stay last on the path
        # while the user's library and the generated code run.
        folders = regenerate.run_folders(found, arguments.picture)
        with upstream_generators(arguments.modules, folders) as generators:
            if not generators.has_unpatched:
                return _cannot_start(
                    arguments,
                    "the patch was applied before this command started, so the released "
                    "code cannot be generated to be measured",
                )
            measurer = measure.Measurer(generators)
            with Progress("check --measure", len(found), enabled=not arguments.quiet) as progress:
                for each in found:
                    progress.step(each.shown)
                    # Checked as check checks it first: what cannot be read
                    # or generated safely is never run.
                    checked = check_one(
                        each,
                        reserved=measurer.reserved,
                        skip_others=arguments.skip_others,
                        keep=True,
                    )
                    result = measurer.measure(checked)
                    if pictures is not None:
                        pictures.draw(result)
                    results.append(result)
                    _print_lines(arguments, progress, measure.lines_of(result))
    except SetupError as error:
        return _cannot_start(arguments, str(error))
    if arguments.json:
        print(measure.as_json(results, pictures is not None))
    else:
        print(measure.summary(results))
    return measure.status(results)


def _print_lines(arguments: argparse.Namespace, progress: Progress, lines: list[str]) -> None:
    """One description's lines, unless the output is JSON or quiet."""
    if lines and not (arguments.json or arguments.quiet):
        progress.clear()
        print("\n".join(lines))


def _cannot_start(arguments: argparse.Namespace, error: str, said: str | None = None) -> int:
    """A check that cannot start: the reason on standard error (``said``, or
    the reason after the program's name), and with --json the JSON too, no
    description in it and the reason as its ``error``: --json is always
    printed, for a tool that reads it."""
    print(said or f"{PROG}: {error}", file=sys.stderr)
    if arguments.json:
        print(output.setup_json(error))
    return TROUBLE


def check_one(
    found: files.Found,
    *,
    reserved: Callable[[], safety.Reserved] = safety.installed,
    skip_others: bool = False,
    keep: bool = False,
) -> Checked:
    """The affected instances of one description, or why it cannot be read
    or generated safely, or why it is skipped: YAML that is not a layout
    description, found in a folder (or given by name, with ``skip_others``).
    ``reserved`` gives the names the generated function uses itself;
    ``keep``: the result keeps the description's text and data (to be built),
    which a plain check lets go."""
    if found.error is not None:
        return Checked(found, [], error=found.error)
    try:
        text, description = files.read_description(found.path)
    except rules.NotADescription as error:
        if found.root is not None or skip_others:
            return Checked(found, [], skipped=str(error))
        return Checked(found, [], error=str(error))
    except (files.UnreadableError, rules.DescriptionError) as error:
        return Checked(found, [], error=str(error))
    except Exception as error:  # never one description's failure for the others
        return Checked(found, [], error=f"cannot be read: {one_line(error, LIMIT)}")
    try:
        refusal = safety.refusal(description, found.path, reserved())
        if refusal is not None:
            return Checked(found, [], error=refusal, unsafe=True)
        return Checked(
            found,
            rules.affected(description),
            len(description["instances"] or ()),
            text=text if keep else None,
            data=description if keep else None,
        )
    except rules.DescriptionError as error:
        return Checked(found, [], error=str(error))
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        # The names are asked of the installed generator, which may run the
        # user's library (with --measure, a library imported to be run),
        # and that may raise anything or exit.
        return Checked(found, [], error=f"cannot be checked: {one_line(error, LIMIT)}")


def regenerate_files(arguments: argparse.Namespace) -> int:
    options = regenerate.Options(
        output_dir=arguments.output_dir,
        only_affected=arguments.only_affected,
        force=arguments.force,
        dry_run=arguments.dry_run,
        name_from=arguments.name_from,
        skip_others=arguments.skip_others,
    )
    found = list(files.find(arguments.paths))
    folders = regenerate.run_folders(found, arguments.output_dir)
    results = []
    try:
        with upstream_generators(arguments.modules, folders) as generators:
            if not generators.has_unpatched:
                print(
                    f"{PROG}: warning: the patch was applied before this command started; "
                    "existing files other than the patched text are left alone (--force "
                    "replaces them)",
                    file=sys.stderr,
                )
            run = regenerate.Run(generators, options, (each.path for each in found))
            with Progress("regenerate", len(found), enabled=not arguments.quiet) as progress:
                for each in found:
                    progress.step(each.shown)
                    result = run.regenerate(each)
                    results.append(result)
                    _print_result(result, progress, arguments.quiet, arguments.dry_run)
    except SetupError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return TROUBLE
    counts = Counter(r.outcome for r in results)
    print(_regenerate_summary(len(results), counts, arguments.dry_run))
    if counts[regenerate.Outcome.FAILED]:
        return TROUBLE
    # A dry run that would write something says so too: a CI job can fail
    # on generated files that are not current.
    undone = counts[regenerate.Outcome.LEFT_ALONE]
    if arguments.dry_run:
        undone += counts[regenerate.Outcome.WRITTEN]
    return FOUND if undone else CLEAN


_WRITTEN = regenerate.Outcome.WRITTEN
_WOULD = {
    regenerate.Outcome.WRITTEN: "would be written",
    regenerate.Outcome.LEFT_ALONE: "would be left alone",
}


# What regenerate prints a line for: what needs the user, and (unless quiet)
# what it wrote; files already current and descriptions skipped are counted.
_NEEDS_THE_USER = (regenerate.Outcome.LEFT_ALONE, regenerate.Outcome.FAILED)


def _print_result(
    result: regenerate.Result, progress: Progress, quiet: bool, dry_run: bool
) -> None:
    if result.outcome not in _NEEDS_THE_USER and (quiet or result.outcome is not _WRITTEN):
        return
    progress.clear()
    shown_path = for_line(result.found.shown)
    where = shown_path if result.target is None else f"{shown_path} -> {for_line(result.target)}"
    if not quiet:
        for note in result.notes:
            print(f"{shown_path}: note: {note}")
    said = _said(result.outcome, dry_run)
    print(f"{where}: {said}" + (f": {result.detail}" if result.detail else ""))


def _said(outcome: regenerate.Outcome, dry_run: bool) -> str:
    """What became of a file, or in a dry run what would."""
    return _WOULD.get(outcome, outcome.value) if dry_run else outcome.value


# Parts of the summary that only a run with such descriptions has.
_COUNTED_WHEN_ANY = (regenerate.Outcome.SKIPPED, regenerate.Outcome.OTHER)


def _regenerate_summary(total: int, counts: Counter[regenerate.Outcome], dry_run: bool) -> str:
    parts = []
    for outcome in regenerate.Outcome:
        if outcome in _COUNTED_WHEN_ANY and not counts[outcome]:
            continue
        parts.append(f"{counts[outcome]} {_said(outcome, dry_run)}")
    head = "regenerate --dry-run" if dry_run else "regenerate"
    return f"{head}: {total} {plural(total, 'description')}: {', '.join(parts)}"


class Progress:
    """A line on the terminal that says how far a long run is, rewritten in
    place at most ten times a second; nothing when standard error is not a
    terminal (piped, or in CI).

    The line never takes more than one row of the terminal (it is cut to
    the width of the terminal that shows it, counting a wide character as
    two columns, with anything unprintable in a path shown as ``?``), so
    that clearing it leaves nothing of it: call ``clear()`` before printing
    anything else.  Used as a context manager, it is cleared however the
    block ends.
    """

    # The progress line on the terminal now, if any: what an interruption
    # clears before it says so.
    _showing: Progress | None = None

    def __init__(self, verb: str, total: int, *, enabled: bool, stream: TextIO | None = None):
        self._stream = stream or sys.stderr
        self._enabled = enabled and total > 1 and self._stream.isatty()
        self._verb = verb
        self._total = total
        self._done = 0
        self._last = 0.0
        self._shown = False

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *_: object) -> None:
        self.clear()

    def step(self, what: str) -> None:
        self._done += 1
        now = time.monotonic()
        if not self._enabled or now - self._last < 0.1:
            return
        self._last = now
        line = _fit(f"{self._verb}: {self._done}/{self._total} {what}", self._columns() - 1)
        self._stream.write("\r" + line + "\x1b[K")
        self._stream.flush()
        self._shown = True
        Progress._showing = self

    def clear(self) -> None:
        if self._shown:
            self._stream.write("\r\x1b[K")
            self._stream.flush()
            self._shown = False
        if Progress._showing is self:
            Progress._showing = None

    @classmethod
    def clear_shown(cls) -> None:
        """Clears the progress line on the terminal, if one is shown."""
        if cls._showing is not None:
            cls._showing.clear()

    def _columns(self) -> int:
        """The width of the terminal this line is written to (not the one of
        standard output, which may be piped)."""
        try:
            return os.get_terminal_size(self._stream.fileno()).columns
        except (AttributeError, ValueError, OSError, io.UnsupportedOperation):
            return shutil.get_terminal_size().columns


def _fit(text: str, columns: int) -> str:
    """``text`` cut to ``columns`` columns of a terminal, each character that
    would not print as itself (a line break, an escape, ...) shown as ``?``."""
    kept = []
    used = 0
    for character in text:
        if not character.isprintable():
            character = "?"
        if unicodedata.combining(character):
            width = 0
        elif unicodedata.east_asian_width(character) in ("W", "F"):
            width = 2
        else:
            width = 1
        if used + width > columns:
            break
        kept.append(character)
        used += width
    return "".join(kept)
