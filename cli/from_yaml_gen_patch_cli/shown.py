"""Values of a description as messages show them: never more than a line's worth."""

from __future__ import annotations

# The most characters of a value a message holds.
LIMIT = 60


def shown(value: object, limit: int = LIMIT) -> str:
    """``repr(value)``, cut to ``limit`` characters with an ellipsis.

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
