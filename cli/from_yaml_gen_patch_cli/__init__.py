"""The command ``from-yaml-gen-patch``: which layout descriptions the
released generator gets wrong, and their code rewritten with the patch.

    from-yaml-gen-patch check PATH...
    from-yaml-gen-patch regenerate PATH...

(or ``python -m tessarin.core.from_yaml_gen_patch_cli``).  ``check`` reads
descriptions as data only; ``regenerate`` writes each one's code through the
upstream generator with ``apply()`` in effect, replacing only files that are
exactly the generator's.  :func:`main` runs it with a list of arguments and
returns the exit status.
"""

from __future__ import annotations

from .command import main

__all__ = ["main"]
