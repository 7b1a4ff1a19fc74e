"""Which _cluster_prims functions let other Python threads run while they
compute, and which keep the interpreter lock for the whole call."""
import numpy as np
import pytest

import _cluster_prims as cp
from lock_probe import back_to_back, lockout_share

rng = np.random.default_rng(0)
S, M, T = 8, 4, 400_000
HMM = (rng.integers(0, M, T), rng.random(S), rng.random((S, S)), rng.random((S, M)))
XB = rng.standard_normal((1_000_000, 16))
LB = rng.integers(0, 8, len(XB))
XG = rng.standard_normal((300_000, 6))
RG = rng.random((len(XG), 4))


@pytest.mark.parametrize("work,releases", [
    (back_to_back(cp.hmm_forward, HMM, 1), True),
    (back_to_back(cp.hmm_viterbi, HMM, 3), True),
    (back_to_back(cp.kmeans_update, (XB, LB, 8), 4), False),
    (back_to_back(cp.gmm_m_step, (XG, RG, 1e-6), 3), False),
], ids=["hmm_forward", "hmm_viterbi", "kmeans_update", "gmm_m_step"])
def test_interpreter_lock(work, releases):
    elapsed, share = lockout_share(work)
    assert (share < 0.5) == releases, (elapsed, share)
