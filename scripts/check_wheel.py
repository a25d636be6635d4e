"""Checks the layout of a built wheel: the extension, its stub and py.typed
in tessarin/core/, no package __init__ files, nothing else but metadata.

    python scripts/check_wheel.py WHEEL

Run by the interpreter the wheel is for: the extension's file name ends in
that interpreter's suffix (.cpython-313-x86_64-linux-gnu.so for 3.13 on
x86-64 Linux).
"""

from __future__ import annotations

import sys
import sysconfig
import zipfile
from pathlib import Path


def main(path: str) -> int:
    wheel_path = Path(path)
    with zipfile.ZipFile(wheel_path) as wheel:
        # auditwheel's repair writes entries for the folders too; only files count.
        names = {n for n in wheel.namelist() if ".dist-info/" not in n and not n.endswith("/")}
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    expected = {
        f"tessarin/core/from_yaml_gen_patch{suffix}",
        "tessarin/core/from_yaml_gen_patch.pyi",
        "tessarin/core/py.typed",
    }
    if names != expected:
        print(f"{wheel_path.name}: unexpected layout")
        print("  missing:", sorted(expected - names))
        print("  extra:  ", sorted(names - expected))
        return 1
    size = wheel_path.stat().st_size
    print(f"{wheel_path.name}: {size} bytes, layout ok ({', '.join(sorted(names))})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
