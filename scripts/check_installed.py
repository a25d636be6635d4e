"""Checks an installed copy of the module, run by the interpreter of the venv
it was installed into:

    VENV/bin/python scripts/check_installed.py UPSTREAM_DIR

The module must load from that venv, not from a source tree, and work as the
README's examples show, against the stand-in upstream library in
UPSTREAM_DIR: the generators' lines, apply(), and undoing it.  The command
must be there too, as the venv's console script: check finds an affected
instance, and regenerate writes the patched code through the stand-in.
"""

from __future__ import annotations

import ast
import os
import subprocess
import sys
import tempfile
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def readme_examples() -> list[tuple[str, list[str]]]:
    """The calls of the README's `>>> patch._generate_placement_code(` examples
    and the lists they show."""
    marker = ">>> patch._generate_placement_code("
    examples = []
    for block in README.read_text().split(marker)[1:]:
        call, _, rest = block.partition("\n")
        shown, _, _ = rest.partition("]")
        if shown.lstrip().startswith("["):
            examples.append(
                ("patch._generate_placement_code(" + call, ast.literal_eval(shown + "]"))
            )
    if not examples:
        raise SystemExit("error: the README has no example of _generate_placement_code")
    return examples


def main(upstream_dir: str) -> int:
    import tessarin.core.from_yaml_gen_patch as patch

    location = Path(patch.__file__).resolve()
    if not location.is_relative_to(Path(sys.prefix).resolve()):
        print(f"error: the module loaded from {location}, outside {sys.prefix}")
        return 1

    sys.path.insert(0, upstream_dir)
    import quillmask.read.from_yaml_gen as generator
    from quillmask.schematic import Placement

    # The README's example calls, with the lines they show.
    for call, shown in readme_examples():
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
    return check_command(upstream_dir)


DESCRIPTION = "name: ring\ninstances:\n  u1: {component: bend}\nplacements:\n  u1: {mirror: o1}\n"


def check_command(upstream_dir: str) -> int:
    """The console script of the venv, on one description in a folder of its own."""
    import tessarin.core.from_yaml_gen_patch_cli as cli

    location = Path(cli.__file__).resolve()
    if not location.is_relative_to(Path(sys.prefix).resolve()):
        print(f"error: the command loaded from {location}, outside {sys.prefix}")
        return 1
    script = Path(sys.executable).with_name("from-yaml-gen-patch")
    with tempfile.TemporaryDirectory() as folder:
        description = Path(folder) / "ring.yaml"
        description.write_text(DESCRIPTION)
        check = subprocess.run([script, "check", description], capture_output=True, text=True)
        if check.returncode != 1 or "u1: mirror: a port name (o1)" not in check.stdout:
            print(f"error: check gave {check.returncode}:\n{check.stdout}{check.stderr}")
            return 1
        env = {**os.environ, "PYTHONPATH": upstream_dir}
        regenerate = subprocess.run(
            [script, "regenerate", description], capture_output=True, text=True, env=env
        )
        code = Path(folder) / "ring.py"
        if regenerate.returncode != 0 or "u1.dmirror_x(" not in code.read_text():
            print(f"error: regenerate gave {regenerate.returncode}:\n{regenerate.stderr}")
            return 1
    print(f"{script}: checks and regenerates")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
