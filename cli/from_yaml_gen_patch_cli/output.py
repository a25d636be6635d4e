"""What ``check`` says, with ``--measure`` and without: one description's
result, its lines and its JSON entry, the summary, and the exit statuses.

``check`` and ``check --measure`` both print through here, so that a
description reads the same in both (its head line, each affected instance
as ``PATH:LINE:COL: INSTANCE: reasons``, its error) and their summaries
count the same things the same way.
"""

from __future__ import annotations

import json
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from . import files, rules
from .shown import for_line

PROG = "from-yaml-gen-patch"

# Exit statuses: nothing found, something found, something could not be done.
CLEAN, FOUND, TROUBLE = 0, 1, 2


def plural(count: int, word: str) -> str:
    return word if count == 1 else word + "s"


@dataclass(frozen=True)
class Checked:
    """One description checked: its affected instances, or why it could not
    be read or cannot be generated safely (``unsafe``), or why it was
    skipped."""

    found: files.Found
    affected: list[rules.Affected]
    instances: int = 0
    # Why it could not be read, or cannot be generated safely (``unsafe``).
    error: str | None = None
    unsafe: bool = False
    # Why it was skipped: YAML that is not a layout description.
    skipped: str | None = None
    # The description's text and data, for --measure, which builds it.
    text: str | None = field(default=None, repr=False, compare=False)
    data: Mapping[Any, Any] | None = field(default=None, repr=False, compare=False)


def head_line(checked: Checked) -> str:
    """``PATH: K of N instances affected``."""
    return (
        f"{for_line(checked.found.shown)}: {len(checked.affected)} of {checked.instances} "
        f"{plural(checked.instances, 'instance')} affected"
    )


def instance_line(path: str, each: rules.Affected) -> str:
    """One affected instance, as editors and CI annotations read a place:
    ``PATH:LINE:COL: INSTANCE: reasons`` (``PATH: ...`` when not known)."""
    path = for_line(path)
    where = path if each.line is None else f"{path}:{each.line}:{each.column}"
    return f"{where}: {for_line(each.instance)}: {'; '.join(each.reasons)}"


def error_line(path: str, error: str) -> str:
    return f"{for_line(path)}: error: {error}"


def lines(checked: Checked) -> list[str]:
    """What check prints of one description: nothing for one skipped or not
    affected (counted in the summary)."""
    if checked.skipped is not None:
        return []
    if checked.error is not None:
        return [error_line(checked.found.shown, checked.error)]
    if not checked.affected:
        return []
    return [head_line(checked)] + [instance_line(checked.found.shown, a) for a in checked.affected]


def entry(checked: Checked) -> dict[str, Any]:
    """One description in the JSON."""
    shown_json: dict[str, Any] = {
        "path": checked.found.shown,
        "affected": [
            {
                "instance": a.instance,
                "reasons": list(a.reasons),
                "line": a.line,
                "column": a.column,
            }
            for a in checked.affected
        ],
        "error": checked.error,
    }
    if checked.skipped is not None:
        shown_json["skipped"] = checked.skipped
    return shown_json


def as_json(entries: Iterable[Mapping[str, Any]]) -> str:
    """One JSON object, with one line for each description."""
    lines = ",\n".join("  " + json.dumps(each) for each in entries)
    return f'{{"descriptions": [\n{lines}\n]}}' if lines else '{"descriptions": []}'


def setup_json(error: str) -> str:
    """The JSON of a run that could not start: no description, and why."""
    return json.dumps({"descriptions": [], "error": error})


# What a description counts as in a summary, each once.
AFFECTED, NOT_AFFECTED, UNREAD, UNSAFE, SKIPPED = (
    "affected",
    "not affected",
    "unread",
    "unsafe",
    "skipped",
)


def kind(checked: Checked, *, failed: bool = False) -> str:
    """What ``checked`` counts as; ``failed``: it failed after it was checked
    (it could not be built or run), which counts as not read."""
    if checked.skipped is not None:
        return SKIPPED
    if checked.unsafe:
        return UNSAFE
    if checked.error is not None or failed:
        return UNREAD
    return AFFECTED if checked.affected else NOT_AFFECTED


def summary(head: str, kinds: Sequence[str], unread: str = "could not be read") -> str:
    """``HEAD: N descriptions: A affected, B not affected, C could not be read``
    (``unread`` says how), then the counts of those that cannot be generated
    safely and of those skipped, where there are any."""
    counts = Counter(kinds)
    parts = [
        f"{counts[AFFECTED]} affected",
        f"{counts[NOT_AFFECTED]} not affected",
        f"{counts[UNREAD]} {unread}",
    ]
    if counts[UNSAFE]:
        parts.append(f"{counts[UNSAFE]} cannot be generated safely")
    if counts[SKIPPED]:
        parts.append(f"{counts[SKIPPED]} skipped: not layout descriptions")
    return f"{head}: {len(kinds)} {plural(len(kinds), 'description')}: {', '.join(parts)}"


def status(results: Sequence[Checked]) -> int:
    """check's exit status: TROUBLE when a description could not be read or
    cannot be generated safely, whatever else was found."""
    if any(r.error is not None for r in results):
        return TROUBLE
    return FOUND if any(r.affected for r in results) else CLEAN
