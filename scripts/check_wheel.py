"""Checks the layout of a built wheel: the extension, its stub and py.typed
in tessarin/core/, the command's package beside them (the modules of
cli/from_yaml_gen_patch_cli/, no compiled files), no __init__ files in the
namespace packages, nothing else but metadata; the metadata declares the
console script and the command's one dependency; and the extension's
thread-local block is small, as glibc's static TLS surplus, which it is
loaded into (core/stack.hpp), must have room for it in every process.

    python scripts/check_wheel.py WHEEL

Run by the interpreter the wheel is for: the extension's file name ends in
that interpreter's suffix (.cpython-313-x86_64-linux-gnu.so for 3.13 on
x86-64 Linux).
"""

from __future__ import annotations

import struct
import sys
import sysconfig
import zipfile
from pathlib import Path

COMMAND = Path(__file__).resolve().parent.parent / "cli" / "from_yaml_gen_patch_cli"
SCRIPT = "from-yaml-gen-patch = tessarin.core.from_yaml_gen_patch_cli.command:main"
REQUIRES = "Requires-Dist: pyyaml>=6"
# The most static TLS the extension may take: its thread-local block (16
# bytes, the stack guard's bounds) comes out of the surplus that glibc keeps
# for every object loaded with dlopen (1664 bytes before glibc 2.32).
MAX_TLS = 64
PT_TLS = 7


def tls_size(elf: bytes) -> int:
    """The size of the thread-local block of a 64-bit little-endian ELF
    object: its PT_TLS segment's size in memory, 0 when it has none."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF object")
    (phoff,) = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        header = phoff + i * phentsize
        (kind,) = struct.unpack_from("<I", elf, header)
        if kind == PT_TLS:
            (memsz,) = struct.unpack_from("<Q", elf, header + 0x28)
            return memsz
    return 0


def main(path: str) -> int:
    wheel_path = Path(path)
    with zipfile.ZipFile(wheel_path) as wheel:
        # auditwheel's repair writes entries for the folders too; only files count.
        names = {n for n in wheel.namelist() if ".dist-info/" not in n and not n.endswith("/")}
        info = {n.rpartition("/")[2]: n for n in wheel.namelist() if ".dist-info/" in n}
        entry_points = wheel.read(info["entry_points.txt"]).decode()
        metadata = wheel.read(info["METADATA"]).decode()
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        extension = f"tessarin/core/from_yaml_gen_patch{suffix}"
        tls = tls_size(wheel.read(extension)) if extension in names else 0
    expected = {
        extension,
        "tessarin/core/from_yaml_gen_patch.pyi",
        "tessarin/core/py.typed",
        *(f"tessarin/core/from_yaml_gen_patch_cli/{p.name}" for p in COMMAND.glob("*.py")),
    }
    if names != expected:
        print(f"{wheel_path.name}: unexpected layout")
        print("  missing:", sorted(expected - names))
        print("  extra:  ", sorted(names - expected))
        return 1
    if SCRIPT not in entry_points.splitlines():
        print(f"{wheel_path.name}: no console script {SCRIPT!r} in:\n{entry_points}")
        return 1
    if REQUIRES not in metadata.splitlines():
        print(f"{wheel_path.name}: its metadata does not say {REQUIRES!r}")
        return 1
    if tls > MAX_TLS:
        print(
            f"{wheel_path.name}: the extension's thread-local block is {tls} bytes, over {MAX_TLS}"
        )
        return 1
    size = wheel_path.stat().st_size
    print(f"{wheel_path.name}: {size} bytes, layout ok ({', '.join(sorted(names))})")
    print(f"{wheel_path.name}: thread-local block of {tls} bytes (at most {MAX_TLS})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
