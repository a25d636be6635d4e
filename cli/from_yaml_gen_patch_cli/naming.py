"""How a description's function and its file are named: after the
description's ``name``, or its file's, as Python reads the name, made an
identifier when it is not one."""

from __future__ import annotations

import keyword
import re
import unicodedata
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .shown import shown

# The longest name, in bytes, made the name of a file: NAME.py and its
# temporary file beside it (.NAME.py.XXXXXXXX.tmp) stay well within the 255
# bytes a file name may have.
LONGEST_NAME = 200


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
    (the whole of it but the last suffix: ``ring.v2.yaml`` is ``ring.v2``)
    when it has none; with "file": the file's name.
    """
    given = description.get("name") if source == "name" else None
    origin = "its name"
    if given is None:
        given, origin = path.stem, "its file name"
    if not isinstance(given, str):
        raise NamingError(
            f"its name is {shown(given)}, not text; give it a name, or use --name-from file"
        )
    return identifier_of(given, origin)


def identifier_of(given: str, origin: str = "its name") -> Name:
    """``given`` as Python reads it (its NFKC form: ``ﬁlter`` is ``filter``)
    when that is an identifier; else one made of it: each run of other
    characters becomes ``_``, a leading digit gets a ``_`` before it and a
    keyword one after it.  Refused when nothing of it is a letter or a digit,
    for a special name (``__init__``), which would give the file a meaning
    of its own, and when it is too long for a file name."""
    normal = unicodedata.normalize("NFKC", given)
    if normal.isidentifier() and not keyword.iskeyword(normal):
        made = normal
    else:
        made = re.sub(r"\W+", "_", normal)
        if not re.search(r"[^\W_]", made):
            raise NamingError(
                f"{origin} {shown(given)} has no letter or digit to make a function name of"
            )
        if made[0].isdigit():
            made = "_" + made
        if keyword.iskeyword(made):
            made += "_"
        if not made.isidentifier():
            raise NamingError(f"{origin} {shown(given)} cannot be made a Python identifier")
    if made.startswith("__") and made.endswith("__"):
        raise NamingError(f"{origin} {shown(given)} is a special name in Python; give it another")
    if len(made.encode()) > LONGEST_NAME:
        raise NamingError(
            f"{origin} {shown(given)} is too long for a file name "
            f"(at most {LONGEST_NAME} bytes here); give it a shorter one"
        )
    note = None
    if made != given:
        why = f"is {made} as Python reads it" if made == normal else "is not a Python identifier"
        note = f"{origin} {shown(given)} {why}: function and file named {made}"
    return Name(made, note)
