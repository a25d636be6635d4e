"""Stand-in for the upstream layout library, just large enough for the tests
and the demo, and the released library's double in what they use of it.

- ``quillmask.read.from_yaml_gen``: the code generator, with its helpers, a
  writable ``_generate_placement_code`` and ``from_yaml_to_code``, which
  writes the released generator's text for a layout description;
- ``quillmask.read.from_yaml``: the component builder, which places the
  instances of a description itself;
- ``quillmask.schematic.Placement``: the validating placement record;
- ``quillmask.component``, ``quillmask.library``, ``quillmask.labels``: what
  the generated code runs on (components, their instances and transforms, the
  active component library, labels);
- ``cell``: the decorator of a building function.  The library keeps one
  built cell per name, in ``cells``: a second call of a function of the same
  name returns the component built first.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from quillmask.component import Component

# The cells built so far, by name.
cells: dict[str, Component] = {}


def cell(function: Callable[[], Component]) -> Callable[[], Component]:
    """Builds the component once per name: later calls return the one built first."""

    @functools.wraps(function)
    def build() -> Component:
        name = function.__name__
        built = cells.get(name)
        if built is None:
            built = function()
            cells[name] = built
        return built

    return build
