"""What the command's tests share: running it, writing descriptions, and the
descriptions that several of them read."""

from __future__ import annotations

import sys
import textwrap
from pathlib import Path

from tessarin.core.from_yaml_gen_patch_cli import command

# The console script of the venv the tests run in.
SCRIPT = Path(sys.executable).with_name("from-yaml-gen-patch")


def run(*argv: str | Path) -> int:
    """The command's exit status for ``argv``, run in this process."""
    return command.main([str(a) for a in argv])


def write(folder: Path, name: str, text: str | bytes) -> Path:
    """``folder/name`` holding ``text`` (dedented) or the bytes given."""
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(textwrap.dedent(text))
    return path


# u2 is mirrored by a port name, u5 placed from its port, u7 connected to it.
MIRRORED = """\
    name: mirrored
    instances:
      u1: {component: bend}
      u2: {component: bend}
      u5: {component: pad}
      u7: {component: bend}
    placements:
      u2: {mirror: o3, x: 4}
      u5: {xmin: "u2,o2", y: 0}
    connections:
      u7,o1: u2,o2
"""
# Nothing in it is affected.
PLAIN = """\
    name: plain
    instances:
      a: {component: bend}
      b: {component: pad}
    placements:
      a: {rotation: 90, x: 5, y: 2}
      b: {xmin: "a,o2", ymin: 0}
    routes:
      r1: {links: {}}
"""
# Not YAML: a flow mapping left open.
BROKEN = "name: broken\ninstances:\n  a: {component: bend\n"
