"""Benchmark cases and their timing: ours against the peer a user would
otherwise call, same inputs, same process, interleaved repeats, medians."""
from __future__ import annotations

import dataclasses
import os
import statistics
import time
from typing import Callable

# Caps the vector width of the shared pair-sum kernels (128, 256 or 512 bits)
# when set before the first call; the "before" column times ours with it set.
WIDTH_VARIABLE = "ZX_MAX_VECTOR_BITS"


@dataclasses.dataclass
class Case:
    function: str                      # what we time, e.g. "knn_graph(X, 10)"
    size: str                          # e.g. "n=4000 d=16"
    ours: Callable[[], object]
    peers: dict[str, Callable[[], object]]  # peer name -> call


# The widest width there is: no cap.
UNCAPPED = "512"


def _once(fn: Callable[[], object], width: str | None = None) -> float:
    if WIDTH_VARIABLE in os.environ:
        os.environ[WIDTH_VARIABLE] = width or UNCAPPED
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def time_case(case: Case, repeats: int, before_bits: int | None = None) -> list[dict]:
    """One row per peer: median seconds of ours and of the peer, timed in
    alternation after one warm-up call of each. With before_bits, ours is also
    timed with the pair-sum kernels capped at that vector width ("before"),
    in the same alternation."""
    calls: dict[str, tuple[Callable[[], object], str | None]] = {"ours": (case.ours, None)}
    if before_bits is not None:
        calls["before"] = (case.ours, str(before_bits))
    calls.update({name: (fn, None) for name, fn in case.peers.items()})
    for fn, width in calls.values():
        _once(fn, width)
    samples: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(repeats):
        for name, (fn, width) in calls.items():
            samples[name].append(_once(fn, width))
    ours = statistics.median(samples["ours"])
    before = statistics.median(samples["before"]) if before_bits is not None else None
    rows = []
    for peer in case.peers:
        theirs = statistics.median(samples[peer])
        rows.append({
            "function": case.function,
            "size": case.size,
            "ours_s": ours,
            "before_s": before,
            "peer": peer,
            "peer_s": theirs,
            "ratio": theirs / ours if ours > 0 else float("inf"),
        })
    return rows
