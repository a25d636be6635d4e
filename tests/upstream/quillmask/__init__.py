"""Stand-in for the upstream layout library, just large enough for the tests.

Only what the patch relies on is offered: the generator module with its four
helpers, a writable ``_generate_placement_code`` and a small code generator,
and the ``Placement`` record.
"""
