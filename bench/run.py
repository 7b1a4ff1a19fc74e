"""Runs the benchmarks and prints a table (ratio = peer time / our time; above 1
means we are faster).

    python bench/run.py [FAMILY ...] [--json FILE] [--repeats N] [--runs N]
                        [--match TEXT] [--before-bits BITS]

A family is a file bench/bench_<family>.py whose cases() returns a list of
harness.Case; without FAMILY arguments every family runs. --match keeps the
cases whose function or size contains TEXT (repeatable); --runs times each case
that many times (one row per run); --before-bits also times ours with the
shared pair-sum kernels capped at that vector width (the "before" column and
the speedup before / ours), interleaved with the other calls.
"""
from __future__ import annotations

import argparse
import importlib
import json
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import UNCAPPED, WIDTH_VARIABLE, time_case  # noqa: E402


def families() -> list[str]:
    return sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("family", nargs="*", help=f"subset of {families()}")
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    parser.add_argument("--repeats", type=int, default=7, help="timed calls of each side (median)")
    parser.add_argument("--runs", type=int, default=1, help="times each case is timed (one row each)")
    parser.add_argument("--match", action="append", default=[], metavar="TEXT",
                        help="only cases whose function or size contains TEXT")
    parser.add_argument("--before-bits", type=int, choices=[128, 256, 512],
                        help="also time ours with the pair-sum kernels capped at this vector width")
    args = parser.parse_args(argv)
    chosen = args.family or families()
    unknown = sorted(set(chosen) - set(families()))
    if unknown:
        parser.error(f"unknown families {unknown}; known: {families()}")
    if args.before_bits is not None:
        # Present at the kernels' first width choice, so that they read it at
        # every later one.
        os.environ[WIDTH_VARIABLE] = UNCAPPED

    print(f"cores: {os.cpu_count()}")
    before = args.before_bits is not None
    header = f"{'function':<44} {'size':<22} " + (f"{'before ms':>10} {'speedup':>7} " if before else "") + \
        f"{'ours ms':>10} {'peer':<34} {'peer ms':>10} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    rows = []
    for family in chosen:
        module = importlib.import_module(f"bench_{family}")
        for case in module.cases():
            if args.match and not any(m in case.function or m in case.size for m in args.match):
                continue
            for _ in range(args.runs):
                for row in time_case(case, args.repeats, args.before_bits):
                    row["family"] = family
                    rows.append(row)
                    extra = ""
                    if before:
                        extra = f"{row['before_s'] * 1e3:>10.3f} {row['before_s'] / row['ours_s']:>7.2f} "
                    print(f"{row['function']:<44} {row['size']:<22} {extra}{row['ours_s'] * 1e3:>10.3f} "
                          f"{row['peer']:<34} {row['peer_s'] * 1e3:>10.3f} {row['ratio']:>7.2f}", flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
