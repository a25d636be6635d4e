"""How the command's output lines show what they quote: a value of a
description, a path or a name, an error's text.  Never more than a line's
worth of a value, and never a character that would break the line or
forge another (a line break, an escape sequence) as it stands."""

from __future__ import annotations

from pathlib import PurePath

# The most characters of a value a message holds.
LIMIT = 60
# The most characters of an error's text a message holds.
ERROR_LIMIT = 300


def shown(value: object, limit: int = LIMIT) -> str:
    """A value of a description: ``repr(value)``, cut to ``limit``
    characters with an ellipsis.

    A value read from a description may be huge (aliases expand a few bytes
    into gigabytes): it is never turned into text whole.  A str is cut
    before its repr is taken; anything else is shown by its type and size
    when it is a container.
    """
    if isinstance(value, str):
        if len(value) <= limit:
            return repr(value)
        return repr(value[:limit]) + "..."
    if isinstance(value, dict | list | tuple | set):
        return f"a {type(value).__name__} of {len(value)} items"
    if isinstance(value, int) and value.bit_length() > 4 * limit:
        # Too long to write out (and beyond what int() converts by default).
        return f"an int of {value.bit_length()} bits"
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def for_line(value: object, limit: int | None = None) -> str:
    """A path or a name as a line of output writes it: as it stands, but
    each character that would not print as itself (a line break, an escape,
    a tab, a lone surrogate of an undecodable file name) written as Python
    escapes it, so that no path or name can break a line or forge one
    (``x\\nother.yaml:1:1: ...``).  Cut to ``limit`` characters with an
    ellipsis when a limit is given (a path is never cut); a value that is
    neither text nor a path is shown as ``shown()`` shows it."""
    if isinstance(value, PurePath):
        value = str(value)
    if not isinstance(value, str):
        return shown(value, limit or LIMIT)
    cut = limit is not None and len(value) > limit
    text = value[:limit] if cut else value
    if not text.isprintable():
        text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return text + "..." if cut else text


def one_line(message: object, limit: int = ERROR_LIMIT) -> str:
    """An error's text on one line: ``Type: message`` for an exception (its
    type alone when it has no message), the text itself for anything else;
    its line breaks made spaces, every other character that would not print
    as itself escaped, cut to ``limit`` characters with an ellipsis.  A
    message may quote a value of any size, and a result is reported on one
    line."""
    if isinstance(message, BaseException):
        text = _text(message)
        head = type(message).__name__
        return f"{head}: {one_line(text, limit)}" if text else head
    text = message if isinstance(message, str) else _text(message)
    cut = len(text) > limit
    text = " ".join(text[:limit].splitlines())
    return for_line(text) + ("..." if cut else "")


def _text(value: object) -> str:
    try:
        return str(value)
    except Exception:  # an error whose text cannot be made
        return f"<{type(value).__name__}>"
