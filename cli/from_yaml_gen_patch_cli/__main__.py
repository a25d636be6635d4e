"""``python -m tessarin.core.from_yaml_gen_patch_cli``: the command itself."""

import sys

from .command import main

sys.exit(main())
