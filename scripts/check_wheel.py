"""Checks the layout of the built wheel: the extension, its stub and py.typed
in tessarin/core/, no package __init__ files, nothing else but metadata."""

from __future__ import annotations

import sys
import sysconfig
import zipfile
from pathlib import Path


def main(wheel_dir: str) -> int:
    wheels = sorted(Path(wheel_dir).glob("*.whl"))
    if len(wheels) != 1:
        print(f"expected one wheel in {wheel_dir}, found {[w.name for w in wheels]}")
        return 1
    with zipfile.ZipFile(wheels[0]) as wheel:
        # auditwheel's repair writes entries for the folders too; only files count.
        names = {n for n in wheel.namelist() if ".dist-info/" not in n and not n.endswith("/")}
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    expected = {
        f"tessarin/core/from_yaml_gen_patch{suffix}",
        "tessarin/core/from_yaml_gen_patch.pyi",
        "tessarin/core/py.typed",
    }
    if names != expected:
        print(f"{wheels[0].name}: unexpected layout")
        print("  missing:", sorted(expected - names))
        print("  extra:  ", sorted(names - expected))
        return 1
    size = wheels[0].stat().st_size
    print(f"{wheels[0].name}: {size} bytes, layout ok ({', '.join(sorted(names))})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
