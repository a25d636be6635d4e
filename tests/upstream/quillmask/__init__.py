"""Stand-in for the upstream layout library, just large enough for the tests
and the demo.

Only what the patch relies on and what a user calls is offered: the generator
module with its four helpers, a writable ``_generate_placement_code`` and
``from_yaml_to_code``, which reads a layout description (YAML, with PyYAML)
into the source of a building function (placement lines, then connect
lines), and the ``Placement`` record.
"""
