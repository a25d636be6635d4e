"""How fast ``from-yaml-gen-patch check`` reads a folder of descriptions,
and how fast ``check --measure`` builds them.

    python bench/check_speed.py [--descriptions N] [--instances M] [--repeat R]
                                [--measured K]

Writes N descriptions of M instances each (2,000 of 20 by default, made from
a fixed seed over the cells of the tests' component library: records of
every kind, positions taken from other instances' ports, a few connections;
half written as people write them, with flow mappings and comments, half as
PyYAML writes them) into a temporary folder, and times ``check --quiet`` on
it: in this process R times (the best and the median run), with PyYAML's
safe loader alone reading for comparison (what the command falls back to for
a text its own reader does not take), and once as a program, which adds the
interpreter's start.  Then ``check --measure --quiet`` on the first K of
them (200 by default), with the tests' library active on the stand-in
upstream library, beside the generation alone (``from_yaml_to_code`` once
for each of the same K descriptions) as a ratio, measured in the same run.
Prints descriptions per second; never fails on a figure.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
# The stand-in upstream library, which check --measure builds with, and the
# tests' component library, whose cells the descriptions use.
sys.path[:0] = [str(ROOT / "tests" / "upstream"), str(ROOT / "tests")]

import cells  # noqa: E402
from tessarin.core.from_yaml_gen_patch_cli import command, reading  # noqa: E402

COMPONENTS = ("bend", "pad", "wire", "coupler")
# The port names of each cell.
PORTS = {name: sorted(cells.SPECS[name][1]) for name in COMPONENTS}


def record(rng: random.Random, component: str, earlier: list[tuple[str, str]]) -> dict[str, object]:
    """A record of an instance of ``component``; ``earlier`` holds the
    instances listed before it and their cells, which its positions may read."""
    fields: dict[str, object] = {}
    if rng.random() < 0.5:
        fields["rotation"] = rng.choice([0, 90, 180, 270, 45])
    if rng.random() < 0.3:
        fields["mirror"] = rng.choice([True, rng.choice(PORTS[component]), 12.5])
    if rng.random() < 0.2:
        fields["port"] = rng.choice(PORTS[component])
    for axis in "xy":
        field = rng.choice([axis, axis, f"{axis}min", f"{axis}max"])
        if "port" in fields:
            field = axis
        if earlier and rng.random() < 0.4:
            other, cell = rng.choice(earlier)
            fields[field] = f"{other},{rng.choice(PORTS[cell])}"
        else:
            fields[field] = rng.choice([0, 5, -2.5, 10])
    if rng.random() < 0.2:
        fields["dx"] = 1.5
    return fields


def description(rng: random.Random, index: int, size: int) -> dict[str, object]:
    names = [f"u{i}" for i in range(size)]
    components = {n: rng.choice(COMPONENTS) for n in names}
    connections = {}
    for _ in range(3):
        late, early = rng.choice(names[size // 2 :]), rng.choice(names[: size // 2])
        late_port = rng.choice(PORTS[components[late]])
        connections[f"{late},{late_port}"] = f"{early},{rng.choice(PORTS[components[early]])}"
    listed = list(components.items())
    return {
        "name": f"chip_{index}",
        "instances": {n: {"component": c} for n, c in components.items()},
        "placements": {n: record(rng, components[n], listed[:i]) for i, n in enumerate(names)},
        "connections": connections,
    }


def by_hand(data: dict[str, object]) -> str:
    """The description as a person writes it: one flow mapping per record."""

    def scalar(value: object) -> str:
        if isinstance(value, bool):
            return str(value).lower()
        if isinstance(value, str):
            return f'"{value}"' if "," in value else value
        return repr(value)

    def flow(mapping: dict[str, object]) -> str:
        return "{" + ", ".join(f"{k}: {scalar(v)}" for k, v in mapping.items()) + "}"

    lines = [f"# layout {data['name']}", f"name: {data['name']}", "", "instances:"]
    lines += [f"  {n}: {flow(v)}" for n, v in data["instances"].items()]  # type: ignore[attr-defined]
    lines += ["", "placements:"]
    lines += [f"  {n}: {flow(v)}" for n, v in data["placements"].items()]  # type: ignore[attr-defined]
    lines += ["", "connections:"]
    lines += [f"  {k}: {v}" for k, v in data["connections"].items()]  # type: ignore[attr-defined]
    return "\n".join(lines) + "\n"


def write_folder(folder: Path, count: int, size: int) -> None:
    rng = random.Random(2_000)
    for index in range(count):
        data = description(rng, index, size)
        text = by_hand(data) if index % 2 else yaml.safe_dump(data, sort_keys=False)
        if yaml.safe_load(text) != data:
            raise SystemExit(f"the written description {index} does not read back")
        (folder / f"chip_{index:05}.yaml").write_text(text)


def check_in_process(folder: Path) -> tuple[float, int]:
    """One run as the first one of a process: nothing read before is remembered."""
    reading._lines.clear()
    reading._plain_values.clear()
    out = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(out):
        status = command.main(["check", "--quiet", str(folder)])
    return time.perf_counter() - start, status


def only_pyyaml() -> contextlib.AbstractContextManager[None]:
    """The command with its own reader turned off: PyYAML reads every text."""

    @contextlib.contextmanager
    def turned_off():
        own = reading._read_subset

        def outside(text: str, places: object) -> dict[object, object]:
            raise reading._OutsideSubset

        reading._read_subset = outside
        try:
            yield
        finally:
            reading._read_subset = own

    return turned_off()


def measure_in_process(folder: Path) -> tuple[float, int, str]:
    """One run of check --measure, with the tests' component library active."""
    out = io.StringIO()
    with cells.active():
        start = time.perf_counter()
        with contextlib.redirect_stdout(out):
            status = command.main(["check", "--measure", "--quiet", str(folder)])
        seconds = time.perf_counter() - start
    return seconds, status, out.getvalue().strip()


def generation_alone(texts: list[str]) -> float:
    """from_yaml_to_code once for each description, as the command names it."""
    import quillmask.read.from_yaml_gen as gen

    start = time.perf_counter()
    for index, text in enumerate(texts):
        gen.from_yaml_to_code(text, function_name=f"chip_{index}")
    return time.perf_counter() - start


def report(label: str, count: int, seconds: list[float]) -> None:
    best, median = min(seconds), statistics.median(seconds)
    print(
        f"{label:<40} {count / best:9,.0f} descriptions/s   "
        f"{best * 1000 / count * 1000:7.1f} ms per 1,000 (best of {len(seconds)}; "
        f"median {median * 1000 / count * 1000:.1f})"
    )


def measure_report(folder: Path, count: int, repeat: int) -> None:
    """check --measure on the first ``count`` descriptions of ``folder``,
    beside generating their code alone, in turns."""
    with tempfile.TemporaryDirectory() as name:
        subset = Path(name)
        chosen = sorted(folder.iterdir())[:count]
        for path in chosen:
            (subset / path.name).write_bytes(path.read_bytes())
        texts = [path.read_text() for path in chosen]
        generation_alone(texts)  # the first run imports and warms up
        measured, generated, said = [], [], ""
        for _ in range(repeat):
            seconds, _, said = measure_in_process(subset)
            measured.append(seconds)
            generated.append(generation_alone(texts))
    print(
        f"check --measure --quiet on the first {len(chosen):,} of them, with the tests' library "
        "on the stand-in upstream library:"
    )
    report("check --measure, in this process", len(chosen), measured)
    report("from_yaml_to_code alone, once each", len(chosen), generated)
    print(
        f"  check --measure takes {min(measured) / min(generated):.1f} times as long as "
        "generating the code once (best against best)"
    )
    print(f"  its summary: {said}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--descriptions", type=int, default=2_000)
    parser.add_argument("--instances", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--measured", type=int, default=200)
    arguments = parser.parse_args()
    count = arguments.descriptions
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        write_folder(folder, count, arguments.instances)
        size = sum(p.stat().st_size for p in folder.iterdir())
        print(
            f"check --quiet on {count:,} descriptions of {arguments.instances} instances "
            f"({size / count / 1000:.1f} kB each), Python {sys.version.split()[0]}, "
            f"PyYAML {yaml.__version__} (its safe loader, in Python, as yaml.safe_load reads):"
        )
        runs = [check_in_process(folder) for _ in range(arguments.repeat)]
        statuses = {status for _, status in runs}
        report("in this process", count, [seconds for seconds, _ in runs])
        with only_pyyaml():
            slow = [check_in_process(folder) for _ in range(max(1, arguments.repeat // 2))]
        statuses |= {status for _, status in slow}
        report("in this process, yaml.safe_load reading", count, [seconds for seconds, _ in slow])
        start = time.perf_counter()
        program = subprocess.run(
            [
                sys.executable,
                "-m",
                "tessarin.core.from_yaml_gen_patch_cli",
                "check",
                "--quiet",
                name,
            ],
            capture_output=True,
            text=True,
        )
        report("as a program (one run)", count, [time.perf_counter() - start])
        print(f"  its summary: {program.stdout.strip()}")
        if statuses != {program.returncode}:
            print(f"error: the runs ended differently: {sorted(statuses)}, {program.returncode}")
            return 1
        if arguments.measured > 0:
            measure_report(folder, arguments.measured, max(1, arguments.repeat // 2 + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
