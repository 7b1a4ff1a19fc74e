"""Benchmark cases and their timing: ours against the peer a user would
otherwise call, same inputs, same process, interleaved repeats, medians."""
from __future__ import annotations

import dataclasses
import statistics
import time
from typing import Callable


@dataclasses.dataclass
class Case:
    function: str                      # what we time, e.g. "knn_graph(X, 10)"
    size: str                          # e.g. "n=4000 d=16"
    ours: Callable[[], object]
    peers: dict[str, Callable[[], object]]  # peer name -> call


def _once(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def time_case(case: Case, repeats: int) -> list[dict]:
    """One row per peer: median seconds of ours and of the peer, timed in
    alternation after one warm-up call of each."""
    rows = []
    calls = {"ours": case.ours, **case.peers}
    for fn in calls.values():
        fn()
    samples: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(repeats):
        for name, fn in calls.items():
            samples[name].append(_once(fn))
    ours = statistics.median(samples["ours"])
    for peer in case.peers:
        theirs = statistics.median(samples[peer])
        rows.append({
            "function": case.function,
            "size": case.size,
            "ours_s": ours,
            "peer": peer,
            "peer_s": theirs,
            "ratio": theirs / ours if ours > 0 else float("inf"),
        })
    return rows
