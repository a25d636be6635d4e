"""Checks an installed copy of the module, run by the interpreter of the venv
it was installed into:

    VENV/bin/python scripts/check_installed.py UPSTREAM_DIR

The module must load from that venv, not from a source tree, and work as the
README's Use section shows, against the stand-in upstream library in
UPSTREAM_DIR: the generators' lines, apply(), and undoing it.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def readme_example() -> tuple[str, list[str]]:
    """The call of the README's `>>>` example and the list it shows."""
    text = README.read_text()
    head, _, rest = text.partition(">>> patch._generate_placement_code(")
    if not rest:
        raise SystemExit("error: the README has no example of _generate_placement_code")
    call, _, rest = rest.partition("\n")
    shown, _, _ = rest.partition("]")
    return "patch._generate_placement_code(" + call, ast.literal_eval(shown + "]")


def main(upstream_dir: str) -> int:
    import tessarin.core.from_yaml_gen_patch as patch

    location = Path(patch.__file__).resolve()
    if not location.is_relative_to(Path(sys.prefix).resolve()):
        print(f"error: the module loaded from {location}, outside {sys.prefix}")
        return 1

    sys.path.insert(0, upstream_dir)
    import quillmask.read.from_yaml_gen as generator
    from quillmask.schematic import Placement

    # The README's example call, with the lines it shows.
    call, shown = readme_example()
    lines = eval(call, {"patch": patch, "Placement": Placement})
    if lines != shown:
        print(f"error: {call} gave {lines}, the README shows {shown}")
        return 1

    original = generator._generate_placement_code
    patch.apply()
    applied = generator._generate_placement_code is patch._generate_placement_code
    generator._generate_placement_code = original
    if not applied:
        print("error: apply() did not install the generator")
        return 1
    print(f"{location.name} in {sys.prefix}: loads, generates, applies and is undone")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
