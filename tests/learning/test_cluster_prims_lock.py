"""Which _cluster_prims functions let other Python threads run while they
compute, and which keep the interpreter lock for the whole call."""
import threading
import time

import numpy as np
import pytest

import _cluster_prims as cp


class Ticker:
    """A Python thread that wakes every millisecond and counts a tick; it
    can only count while it gets the interpreter lock."""

    def __init__(self):
        self.ticks = 0
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop:
            time.sleep(0.001)
            self.ticks += 1

    def __enter__(self):
        self.thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()

    def ticks_during(self, call):
        """(ticks counted during the call, the call's milliseconds)."""
        before, start = self.ticks, time.perf_counter()
        call()
        return self.ticks - before, (time.perf_counter() - start) * 1e3


rng = np.random.default_rng(0)
S, M, T = 8, 4, 400_000
HMM = (rng.integers(0, M, T), rng.random(S), rng.random((S, S)), rng.random((S, M)))
XB = rng.standard_normal((1_000_000, 16))
LB = rng.integers(0, 8, len(XB))
XG = rng.standard_normal((300_000, 6))
RG = rng.random((len(XG), 4))


@pytest.mark.parametrize("call,releases", [
    (lambda: cp.hmm_forward(*HMM), True),
    (lambda: cp.hmm_viterbi(*HMM), True),
    (lambda: cp.kmeans_update(XB, LB, 8), False),
    (lambda: cp.gmm_m_step(XG, RG, 1e-6), False),
], ids=["hmm_forward", "hmm_viterbi", "kmeans_update", "gmm_m_step"])
def test_interpreter_lock(call, releases):
    with Ticker() as ticker:
        ticks, ms = ticker.ticks_during(call)
    if releases:
        assert ticks >= 10, (ticks, ms)
    else:
        # A held lock leaves the ticker only the moments around the call; on a
        # busy machine those stretch, so they are measured against its length.
        assert ticks <= max(3, ms / 4), (ticks, ms)
