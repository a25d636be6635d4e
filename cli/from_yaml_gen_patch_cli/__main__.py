"""``python -m tessarin.core.from_yaml_gen_patch_cli``: the command itself.

The current folder, which ``python -m`` puts first on ``sys.path``, goes to
its end before the command's modules (and PyYAML, argparse, json, ...) are
imported: a file there must not stand in for one of them.
"""

import sys

from . import _current_folder_last

_current_folder_last()

from .command import main  # noqa: E402 - after the path is set

sys.exit(main())
