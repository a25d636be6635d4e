"""Placement record of the stand-in upstream library."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class Placement:
    """Where and how one instance is placed, as read from a layout description."""

    x: str | float | None = None
    y: str | float | None = None
    xmin: str | float | None = None
    xmax: str | float | None = None
    ymin: str | float | None = None
    ymax: str | float | None = None
    dx: float | None = None
    dy: float | None = None
    port: str | None = None
    rotation: float = 0
    mirror: bool | str | float = False
