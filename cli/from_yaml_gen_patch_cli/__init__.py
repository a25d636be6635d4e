"""The command ``from-yaml-gen-patch``: which layout descriptions the
released generator gets wrong, and their code rewritten with the patch.

    from-yaml-gen-patch check PATH...
    from-yaml-gen-patch regenerate PATH...

(or ``python -m tessarin.core.from_yaml_gen_patch_cli``).  ``check`` reads
descriptions as data only; ``regenerate`` writes each one's code through the
upstream generator with ``apply()`` in effect, replacing only files that are
exactly the generator's.  :func:`main` runs it with a list of arguments and
returns the exit status.

This file imports nothing but what the interpreter has loaded before it:
``python -m`` puts the current folder first on ``sys.path`` and imports this
package before anything else, and a file there (``json.py``, ``yaml.py``, the
code of a description named so) must not stand in for a module the command
imports (see ``__main__`` and ``importing``).
"""

import os
import sys

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    """Runs the command with ``argv`` (the process's arguments when None) and
    returns its exit status."""
    from .command import main as run

    return run(argv)


def _current_folder_last() -> None:
    """Moves the current folder (``""`` or its path) to the end of
    ``sys.path``, after everything installed, before the command's modules
    are imported.  The entries are compared by their real paths, as
    ``importing.one_of`` compares them.  A current folder that no longer
    exists is on the path as nothing Python can read: the command says so
    when it starts."""
    try:
        cwd = os.path.realpath(os.getcwd())
    except OSError:
        return
    here = [e for e in sys.path if isinstance(e, str) and os.path.realpath(e or ".") == cwd]
    sys.path[:] = [e for e in sys.path if e not in here] + here
