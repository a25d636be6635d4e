"""The names the tests and the benchmark share: the module, its functions, the
upstream helpers they re-export, the fields of a placement record, the
upstream modules and the note added to the error for a str subclass.

Stated here once; everything that lists them imports them from here.
"""

from __future__ import annotations

MODULE = "tessarin.core.from_yaml_gen_patch"

# The upstream library's modules, outermost first; the last is the one whose
# helpers are re-exported and whose placement function the patch replaces.
UPSTREAM_PACKAGES = ("quillmask", "quillmask.read", "quillmask.read.from_yaml_gen")
UPSTREAM = UPSTREAM_PACKAGES[-1]

# The re-exports, each named as the upstream helper it calls.
HELPERS = (
    "_format_value",
    "_get_anchor_point_code",
    "_get_anchor_value_code",
    "_generate_position_code",
)

# The generators of placement lines, in the order the placement runs them.
PLACEMENT = "_generate_placement_code"
PARTS = ("_generate_rotation_code", "_generate_mirror_code", "_generate_move_code")
GENERATORS = (PLACEMENT, *PARTS)

# The module's functions that are looked up in its globals at each call: a
# rebound one is the one called.
SIBLINGS = (*HELPERS, *PARTS)

# Every function of the module, re-exports first.
FUNCTIONS = (*HELPERS, *PARTS, PLACEMENT, "apply")

# The fields of a placement record, in the order the record declares them.
FIELDS = ("x", "y", "xmin", "xmax", "ymin", "ymax", "dx", "dy", "port", "rotation", "mirror")
# The positions among them: x and y, then the four edges.
POSITIONS = FIELDS[:6]
EDGES = POSITIONS[2:]

# Added to the TypeError for an argument that is a str subclass.
SUBCLASS_NOTE = (
    "Subclasses of built-in types are refused here: the argument must be exactly str, "
    "which is stricter than the type-hint standard (PEP 484) asks."
)
