"""Builds what the benchmark runs besides the installed module.

* ``bench_native``: the C++ driver and floor (``bench/native.cpp``), compiled
  with the C++ compiler (``$CXX``, default ``c++``) against this interpreter's
  headers, as C++20 with ``-Wall -Wextra -Werror``;
* ``mypyc_twin``: the Python model of the module, ``tests/model.py``, copied
  under that name and compiled with mypyc (which needs mypy and setuptools
  installed in this interpreter).

Both go into the build directory: ``$BENCH_BUILD_DIR``, else ``build/bench``
of the repository.  Each is rebuilt only when its source is newer than it.
Run with the interpreter that will run the benchmark.
"""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent


def build_dir() -> Path:
    """The directory the built files go into."""
    return Path(os.environ.get("BENCH_BUILD_DIR") or REPO / "build" / "bench").resolve()


def outdated(target: Path, *sources: Path) -> bool:
    """Whether `target` is missing or older than one of `sources`."""
    if not target.exists():
        return True
    mtime = target.stat().st_mtime
    return any(src.stat().st_mtime > mtime for src in sources)


def run(cmd: list[str], cwd: Path) -> None:
    print("+", shlex.join(cmd), flush=True)
    subprocess.run(cmd, cwd=cwd, check=True)


def build_native(out: Path) -> Path:
    """Compiles bench/native.cpp into the extension module bench_native."""
    source = BENCH / "native.cpp"
    target = out / ("bench_native" + sysconfig.get_config_var("EXT_SUFFIX"))
    if outdated(target, source):
        cxx = shlex.split(os.environ.get("CXX", "c++"))
        cmd = [
            *cxx,
            "-std=c++20",
            "-O3",
            "-DNDEBUG",
            "-fPIC",
            "-shared",
            "-fvisibility=hidden",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-I" + sysconfig.get_paths()["include"],
            str(source),
            "-o",
            str(target),
        ]
        run(cmd, out)
    return target


def build_mypyc(out: Path) -> Path:
    """Compiles a copy of tests/model.py, named mypyc_twin, with mypyc."""
    work = out / "mypyc"
    work.mkdir(parents=True, exist_ok=True)
    source = REPO / "tests" / "model.py"
    copy = work / "mypyc_twin.py"
    target = work / ("mypyc_twin" + sysconfig.get_config_var("EXT_SUFFIX"))
    if outdated(target, source):
        shutil.copyfile(source, copy)
        # The upstream stand-in is not on mypy's path: its helpers are typed
        # Any, so mypyc inserts no checks of their results beyond the twin's own.
        env = dict(os.environ, MYPYPATH="")
        print("+ (in", work, ") mypyc mypyc_twin.py", flush=True)
        subprocess.run(
            [sys.executable, "-m", "mypyc", "--ignore-missing-imports", "mypyc_twin.py"],
            cwd=work,
            env=env,
            check=True,
        )
        target.touch()
    return target


def main() -> None:
    out = build_dir()
    out.mkdir(parents=True, exist_ok=True)
    build_native(out)
    build_mypyc(out)


if __name__ == "__main__":
    main()
