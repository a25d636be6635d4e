"""The component library that building functions take their cells from.

A layout is built with a component library active in the process: its
cells by name (each made by a function that takes the cell's settings) and
its routers.  ``activate`` makes a library the active one; generated code
and the builder find it with ``active_library()``.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

from quillmask.component import Component

Router = Callable[..., Any]


class Library:
    """Cells by name, each made by a function of its settings, and routers by name."""

    def __init__(
        self,
        name: str,
        cells: Mapping[str, Callable[..., Component]],
        routers: Mapping[str, Router] | None = None,
    ) -> None:
        self.name = name
        self.cells = dict(cells)
        self.routers: dict[str, Router] = {"bundle": route_bundle, **(routers or {})}

    def cell(self, name: str, **settings: Any) -> Component:
        try:
            make = self.cells[name]
        except KeyError:
            raise ValueError(f"{self.name}: no cell named {name!r}") from None
        return make(**settings)


def route_bundle(component: Component, ports1: list, ports2: list) -> None:
    """Records a bundle of routes between the ports, pairwise; draws nothing."""
    if len(ports1) != len(ports2):
        raise ValueError("a bundle joins as many ports on each side")
    component.routes.append((list(ports1), list(ports2)))


_active: Library | None = None


def activate(library: Library | None) -> Library | None:
    """Makes ``library`` the active one (None: none); returns the one active before."""
    global _active
    before, _active = _active, library
    return before


def active_library() -> Library:
    if _active is None:
        raise RuntimeError("no component library is active; activate one first")
    return _active
