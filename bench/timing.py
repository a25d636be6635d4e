"""Time per call of each contender, taken with pyperf.

A pyperf script: pyperf runs every benchmark in worker processes of their
own, calibrates the number of loops, drops the warm-up values and keeps the
rest.  Each benchmark is one contender driving one function over the whole
table with one helper set, by the C loop of ``contenders.drive``; pyperf
divides by the table's length, so a value is the time of one call.  Every
worker makes its table afresh, the state in which the instruction counts
take it too.

    python bench/timing.py --records N [--fns F,G] -o times.json [pyperf options]

``bench/run.py`` runs it and reads the results back.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any

import contenders
import pyperf
import workload

from catalog import PLACEMENT


def timer(call: Callable[..., Any], work: contenders.Work, helpers: dict[str, Any]):
    """pyperf's time function: seconds for `loops` passes over `work`."""

    def passes(loops: int) -> float:
        workload.install(helpers)
        drive = contenders.drive
        start = time.perf_counter()
        for _ in range(loops):
            drive(call, work)
        return time.perf_counter() - start

    return passes


def name_of(helpers: str, fn: str, who: str) -> str:
    """The benchmark's name, which bench/run.py reads back."""
    return f"{helpers}/{fn}/{who}"


def main() -> None:
    def pass_on(cmd: list[str], args: Any) -> None:
        cmd.extend(["--records", str(args.records), "--fns", args.fns])

    runner = pyperf.Runner(add_cmdline_args=pass_on)
    runner.argparser.add_argument("--records", type=int, default=1000)
    runner.argparser.add_argument("--fns", default=PLACEMENT)
    args = runner.parse_args()
    fns = tuple(args.fns.split(","))
    loaded = contenders.load(who=contenders.MEASURED)
    table = workload.make_table(args.records)
    work = workload.work_for(loaded["module"], table, fns)
    for helpers_name, helpers in workload.HELPER_SETS.items():
        for fn in fns:
            for who in contenders.MEASURED:
                if not contenders.offers(who, fn, helpers_name):
                    continue
                call = getattr(loaded[who], fn)
                runner.bench_time_func(
                    name_of(helpers_name, fn, who),
                    timer(call, work[fn], helpers),
                    inner_loops=len(work[fn]),
                )


if __name__ == "__main__":
    main()
