"""Runs the benchmarks and prints a table (ratio = peer time / our time; above 1
means we are faster).

    python bench/run.py [FAMILY ...] [--json FILE] [--repeats N]

A family is a file bench/bench_<family>.py whose cases() returns a list of
harness.Case; without FAMILY arguments every family runs.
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

from harness import time_case  # noqa: E402


def families() -> list[str]:
    return sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("family", nargs="*", help=f"subset of {families()}")
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    parser.add_argument("--repeats", type=int, default=7, help="timed calls of each side (median)")
    args = parser.parse_args(argv)
    chosen = args.family or families()
    unknown = sorted(set(chosen) - set(families()))
    if unknown:
        parser.error(f"unknown families {unknown}; known: {families()}")

    print(f"cores: {os.cpu_count()}")
    header = f"{'function':<44} {'size':<22} {'ours ms':>10} {'peer':<34} {'peer ms':>10} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    rows = []
    for family in chosen:
        module = importlib.import_module(f"bench_{family}")
        for case in module.cases():
            for row in time_case(case, args.repeats):
                row["family"] = family
                rows.append(row)
                print(f"{row['function']:<44} {row['size']:<22} {row['ours_s'] * 1e3:>10.3f} "
                      f"{row['peer']:<34} {row['peer_s'] * 1e3:>10.3f} {row['ratio']:>7.2f}", flush=True)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
