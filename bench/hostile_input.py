"""How long ``check`` and ``regenerate`` take on hostile descriptions, and how
much memory.

    python bench/hostile_input.py

Writes a few descriptions a few hundred bytes long that once made the
command run for minutes or fill the memory (aliases that expand into
hundreds of millions of values, as the description's name and as a
placement; nesting 5,000 levels deep), and one plain description beside
them, and runs ``check`` and ``regenerate --dry-run`` on each in a process
of its own (the stand-in upstream library on the path for regenerate).
Prints each run's time, its peak memory (the process's largest resident
size) and exit status, beside the plain description's; each hostile one
must be refused as unreadable (exit status 2).  Never fails on a figure.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
UPSTREAM = ROOT / "tests" / "upstream"

PLAIN = "name: plain\ninstances:\n  a: {component: bend}\nplacements:\n  a: {mirror: o1}\n"


def bomb(where: str, levels: int = 9) -> str:
    """Nine strings, each level nine aliases of the one below: 9 ** levels
    strings once expanded, in a few hundred bytes."""
    lines = ['a0: &a0 ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]']
    for level in range(1, levels):
        lines.append(f"a{level}: &a{level} [" + ",".join([f"*a{level - 1}"] * 9) + "]")
    top = f"*a{levels - 1}"
    if where == "name":
        tail = f"name: {top}\ninstances: {{u: {{component: bend}}}}\n"
    else:
        tail = f"name: x\ninstances: {{u: {{component: bend}}}}\nplacements: {{u: {{x: {top}}}}}\n"
    return "\n".join(lines) + "\n" + tail


CASES = {
    "plain description": PLAIN,
    "aliases as the name": bomb("name"),
    "aliases as a position": bomb("position"),
    "nested 5,000 deep": "name: x\ninstances: " + "[" * 5000 + "]" * 5000 + "\n",
}

# Runs the command in this process and reports its own peak memory.
RUNNER = """
import contextlib, io, json, resource, sys, time
from tessarin.core.from_yaml_gen_patch_cli import command
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
    status = command.main(sys.argv[1:])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
print(json.dumps({"status": status, "seconds": seconds, "peak": peak}))
"""


def run(argv: list[str], cwd: Path) -> dict[str, float]:
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(filter(None, [str(UPSTREAM), os.environ.get("PYTHONPATH")])),
    }
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, "-c", RUNNER, *argv],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=600,
    )
    wall = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"the run failed: {result.stderr}")
    figures = json.loads(result.stdout)
    figures["wall"] = wall
    return figures


def main() -> int:
    print(
        f"check and regenerate --dry-run on hostile descriptions, Python {sys.version.split()[0]}; "
        "each in a process of its own (time in the command, peak resident memory, exit status):"
    )
    refused = True
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        for label, text in CASES.items():
            path = folder / f"{label.split()[0]}.yaml"
            path.write_text(text)
            for verb in (["check"], ["regenerate", "--dry-run"]):
                figures = run([*verb, str(path)], folder)
                what = f"{label} ({len(text.encode())} bytes)"
                print(
                    f"  {what:<38} {' '.join(verb):<20} {figures['seconds'] * 1000:8.1f} ms  "
                    f"{figures['peak'] / 1024:6.1f} MiB  exit {figures['status']}"
                )
                if label != "plain description" and figures["status"] != 2:
                    refused = False
    if not refused:
        print("error: a hostile description was not refused as unreadable")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
