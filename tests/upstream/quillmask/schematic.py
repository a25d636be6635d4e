"""Placement record of the stand-in upstream library.

A validating model, as the released library's record is: a description's
values are checked and converted when the record is made, before any
generator sees them.  An int position or shift becomes a float, a rotation
given as numeric text becomes a float, a rotation of None or of other text is
refused, and so is a field the record does not have.  Defaults are kept as
they are declared (the shifts and the rotation default to the int 0).

``Placement.model_construct(...)`` makes a record without validation, for a
test that needs values a description could not give.
"""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict


class Placement(BaseModel):
    """Where and how one instance is placed, as read from a layout description."""

    model_config = ConfigDict(extra="forbid")

    x: str | float | None = None
    y: str | float | None = None
    xmin: str | float | None = None
    xmax: str | float | None = None
    ymin: str | float | None = None
    ymax: str | float | None = None
    dx: float = 0
    dy: float = 0
    port: str | None = None
    rotation: float = 0
    mirror: bool | str | float = False
