"""Builds what the benchmark runs besides the installed module.

* ``mypyc_twin``: the Python model of the module, ``tests/model.py``, compiled
  with mypyc after one change made to a copy at build time: every call of a
  sibling function goes through the module's globals (``globals()["name"](...)``),
  so that, like the module, it finds its siblings at each call and sees a
  rebound one;
* ``mypyc_bound``: the model compiled as it is, where mypyc binds the calls
  between functions of the module at build time (a rebound sibling is not seen);
* ``module-<tag>/`` (``module-cpython-312``): the project installed once
  more, unstripped and with debug information, so that the instruction
  counts can name the module's own functions and the source file of each
  instruction (the stack guard's inlined check among them).  It is the same
  code as the installed module: the same options, in a build directory of
  its own (so that ``-g`` stays out of the installed module's CMake cache),
  and GCC makes the same code with ``-g`` as without it; the run shows that
  both count alike.

mypyc needs mypy and setuptools installed in this interpreter.  Everything goes
into the build directory: ``$BENCH_BUILD_DIR``, else ``build/bench`` of the
repository; each target is rebuilt only when a source is newer than it.  The
commands and their output go to ``build.log`` there (``--verbose`` shows them
as well).  Run with the interpreter that will run the benchmark.
"""

from __future__ import annotations

import argparse
import ast
import os
import shlex
import subprocess
import sys
from pathlib import Path

import contenders

from catalog import SIBLINGS

REPO = contenders.REPO
MODEL = REPO / "tests" / "model.py"
EXT_SUFFIX = contenders.EXT_SUFFIX
# What the module is built from.
MODULE_SOURCES = (
    REPO / "pyproject.toml",
    REPO / "CMakeLists.txt",
    *sorted((REPO / "core").iterdir()),
)


def outdated(target: Path, *sources: Path) -> bool:
    """Whether `target` is missing or older than one of `sources`."""
    if not target.exists():
        return True
    mtime = target.stat().st_mtime
    return any(src.stat().st_mtime > mtime for src in sources)


class Log:
    """Runs commands with their output appended to the build log."""

    def __init__(self, path: Path, verbose: bool) -> None:
        self.path = path
        self.verbose = verbose

    def run(self, cmd: list[str], cwd: Path, env: dict[str, str] | None = None) -> None:
        line = f"+ (in {cwd}) {shlex.join(cmd)}\n"
        with self.path.open("a") as log:
            log.write(line)
            log.flush()
            res = subprocess.run(
                cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
            )
            log.write(res.stdout.decode(errors="replace"))
        if self.verbose:
            print(line + res.stdout.decode(errors="replace"), end="", flush=True)
        if res.returncode != 0:
            tail = res.stdout.decode(errors="replace")[-6000:]
            sys.exit(
                f"bench: build failed (exit {res.returncode}): {line}{tail}\n(log: {self.path})"
            )


def build_module(log: Log, out: Path) -> Path:
    """Installs the project, unstripped, into contenders.MODULE_COPY."""
    target = contenders.MODULE_COPY
    stamp = target / ".built"
    if outdated(stamp, *MODULE_SOURCES, Path(__file__)):
        cmd = [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--upgrade"]
        cmd += ["--target", str(target), "-C", "install.strip=false"]
        cmd += ["-C", "cmake.define.CMAKE_CXX_FLAGS=-g"]
        cmd += ["-C", f"build-dir={out}/module-build/{{wheel_tag}}"]
        cmd.append(str(REPO))
        log.run(cmd, REPO)
        stamp.touch()
    return target


class SiblingsThroughGlobals(ast.NodeTransformer):
    """Turns each call `name(...)` of a sibling into `globals()["name"](...)`."""

    def visit_Call(self, node: ast.Call) -> ast.AST:
        self.generic_visit(node)
        if isinstance(node.func, ast.Name) and node.func.id in SIBLINGS:
            globals_call = ast.Call(func=ast.Name("globals", ast.Load()), args=[], keywords=[])
            node.func = ast.Subscript(globals_call, ast.Constant(node.func.id), ast.Load())
        return node


def through_globals(source: str) -> str:
    """The model's source with its sibling calls made through the globals."""
    tree = ast.parse(source)
    transformer = SiblingsThroughGlobals()
    tree = ast.fix_missing_locations(transformer.visit(tree))
    text = ast.unparse(tree)
    if (
        'globals()["_generate_move_code"]' not in text
        and "globals()['_generate_move_code']" not in text
    ):
        sys.exit(
            "bench: the model's sibling calls were not found; the build transform needs updating"
        )
    return (
        "# Made from tests/model.py by bench/build.py: sibling calls through globals().\n"
        + text
        + "\n"
    )


def build_mypyc(log: Log, out: Path, name: str, transform: bool) -> Path:
    """Compiles the model (transformed or as it is) with mypyc as module `name`."""
    work = out / name
    work.mkdir(parents=True, exist_ok=True)
    copy = work / f"{name}.py"
    target = work / (name + EXT_SUFFIX)
    if outdated(target, MODEL, Path(__file__)):
        source = MODEL.read_text()
        copy.write_text(through_globals(source) if transform else source)
        # The upstream stand-in is not on mypy's path: its helpers are typed
        # Any, so mypyc inserts no checks of their results beyond the twin's own.
        env = dict(os.environ, MYPYPATH="")
        log.run(
            [sys.executable, "-m", "mypyc", "--ignore-missing-imports", copy.name], work, env=env
        )
        target.touch()
    return target


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser(description="Builds the benchmark's extensions.")
    ap.add_argument("--verbose", action="store_true", help="show the commands and their output")
    args = ap.parse_args(argv)
    out = contenders.BUILD
    out.mkdir(parents=True, exist_ok=True)
    log = Log(out / "build.log", args.verbose)
    built = [
        build_module(log, out),
        build_mypyc(log, out, "mypyc_twin", transform=True),
        build_mypyc(log, out, "mypyc_bound", transform=False),
    ]
    names = ", ".join(path.name.split(".")[0] for path in built)
    print(f"bench: built {names} in {out} (commands in {log.path})")


if __name__ == "__main__":
    main()
