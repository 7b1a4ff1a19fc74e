"""_cluster_prims hidden Markov model passes: log forward and backward
variables and the Viterbi path, against a few lines of NumPy in log space."""
import re

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy.special import logsumexp

import _cluster_prims as cp

L = lambda p: np.log(np.asarray(p, dtype=float) + 1e-12)  # noqa: E731
LOG_HALF = -0.6931471805569452


def random_model(rng, S, M, T, zeros=False):
    start = rng.random(S)
    trans = rng.random((S, S))
    emit = rng.random((S, M))
    if zeros:
        trans[rng.random((S, S)) < 0.3] = 0.0
        emit[rng.random((S, M)) < 0.3] = 0.0
    return rng.integers(0, M, T), start / start.sum(), trans, emit


def forward_oracle(obs, start, trans, emit):
    alpha = np.empty((len(obs), len(start)))
    alpha[0] = L(start) + L(emit[:, obs[0]])
    for t in range(1, len(obs)):
        alpha[t] = L(emit[:, obs[t]]) + logsumexp(L(trans) + alpha[t - 1][:, None], axis=0)
    return alpha


def backward_oracle(obs, start, trans, emit):
    beta = np.zeros((len(obs), len(start)))
    for t in range(len(obs) - 2, -1, -1):
        beta[t] = logsumexp(L(trans) + L(emit[:, obs[t + 1]])[None, :] + beta[t + 1][None, :], axis=1)
    return beta


def viterbi_oracle(obs, start, trans, emit):
    delta = L(emit[:, obs[0]]) + L(start)
    psi = []
    for t in range(1, len(obs)):
        scores = L(trans) + delta[:, None]
        psi.append(scores.argmax(axis=0))
        delta = L(emit[:, obs[t]]) + scores.max(axis=0)
    path = [int(delta.argmax())]
    for back in reversed(psi):
        path.append(int(back[path[-1]]))
    return path[::-1]


@pytest.mark.parametrize("S,M,T,zeros", [(1, 1, 5, False), (3, 4, 60, False), (5, 3, 200, True)])
def test_passes_match_numpy(S, M, T, zeros):
    model = random_model(np.random.default_rng(S * 100 + T), S, M, T, zeros)
    assert_allclose(cp.hmm_forward(*model), forward_oracle(*model), rtol=1e-12)
    assert_allclose(cp.hmm_backward(*model), backward_oracle(*model), rtol=1e-12, atol=1e-12)
    path = cp.hmm_viterbi(*model)
    assert path.dtype == np.int64
    assert_array_equal(path, viterbi_oracle(*model))


def test_forward_and_backward_give_one_likelihood():
    obs, start, trans, emit = random_model(np.random.default_rng(3), 4, 6, 40)
    alpha = cp.hmm_forward(obs, start, trans, emit)
    beta = cp.hmm_backward(obs, start, trans, emit)
    totals = logsumexp(alpha + beta, axis=1)
    assert_allclose(totals, totals[-1], rtol=1e-12)


def test_single_step():
    args = ([0], [0.5, 0.5], [[0.5, 0.5], [0.5, 0.5]], [[1.0], [1.0]])
    assert_array_equal(cp.hmm_forward(*args), [[LOG_HALF, LOG_HALF]])
    assert_array_equal(cp.hmm_backward(*args), [[0.0, 0.0]])
    assert_array_equal(cp.hmm_viterbi(*args), [0])


def test_uniform_model_path_is_all_zero_and_zeros_stay_finite():
    uniform = ([0, 1, 1, 0, 1], [0.5, 0.5], np.full((2, 2), 0.5), np.full((2, 2), 0.5))
    assert_array_equal(cp.hmm_viterbi(*uniform), [0, 0, 0, 0, 0])
    # Zero probabilities contribute log(1e-12), never -infinity.
    sparse = ([0, 0, 0], [1.0, 0.0], [[0.0, 1.0], [1.0, 0.0]], [[1.0], [0.0]])
    assert np.isfinite(cp.hmm_forward(*sparse)).all()
    assert np.isfinite(cp.hmm_backward(*sparse)).all()
    assert_array_equal(cp.hmm_viterbi(*sparse), [0, 1, 0])


def test_nan_probability_gives_nan_not_zero_probability():
    # Every candidate of the step after a NaN start is NaN: the result is
    # NaN, not -infinity.
    obs = [0, 0, 0]
    alpha = cp.hmm_forward(obs, [np.nan, np.nan], np.full((2, 2), 0.5), np.ones((2, 1)))
    assert np.isnan(alpha).all()
    # A NaN emission at the second step makes every earlier backward value NaN.
    beta = cp.hmm_backward([0, 1, 0], [0.5, 0.5], np.full((2, 2), 0.5), [[1.0, np.nan], [1.0, np.nan]])
    assert np.isnan(beta[0]).all()
    assert np.isfinite(beta[1:]).all()
    # A single NaN among finite candidates also gives NaN.
    alpha = cp.hmm_forward([0, 0], [np.nan, 0.5], np.full((2, 2), 0.5), np.ones((2, 1)))
    assert np.isnan(alpha[1]).all()


def test_infinite_probability_dominates():
    alpha = cp.hmm_forward([0, 0], [np.inf, 0.5], np.full((2, 2), 0.5), np.ones((2, 1)))
    assert_array_equal(alpha[1], [np.inf, np.inf])


def test_zero_states():
    obs, start, trans, emit = [0, 1, 1], np.zeros(0), np.zeros((0, 0)), np.zeros((0, 2))
    assert cp.hmm_forward(obs, start, trans, emit).shape == (3, 0)
    assert cp.hmm_backward(obs, start, trans, emit).shape == (3, 0)
    with pytest.raises(ValueError, match=re.escape("invalid HMM array shapes")):
        cp.hmm_viterbi(obs, start, trans, emit)


S2 = [0.5, 0.5]
T2 = np.full((2, 2), 0.5)
E2 = np.full((2, 3), 0.2)
HMM_ERRORS = [
    ([], S2, T2, E2, "invalid HMM array shapes"),
    ([[0]], S2, T2, E2, "invalid HMM array shapes"),
    ([0], [[0.5, 0.5]], T2, E2, "invalid HMM array shapes"),
    ([0], S2, np.full((2, 3), 0.5), E2, "invalid HMM array shapes"),
    ([0], [1.0], T2, E2, "invalid HMM array shapes"),
    ([0], S2, T2, np.full((3, 3), 0.2), "invalid HMM array shapes"),
    ([0], S2, T2, np.full(2, 0.2), "invalid HMM array shapes"),
    # Probabilities before observations; NaN and +infinity pass.
    ([5], [0.5, -0.1], T2, E2, "HMM probabilities must be non-negative"),
    ([0], S2, [[0.5, 0.5], [-np.inf, 0.5]], E2, "HMM probabilities must be non-negative"),
    ([0], S2, T2, [[0.2, 0.2, -0.0], [0.2, -1e-300, 0.2]], "HMM probabilities must be non-negative"),
    ([0, 3], S2, T2, E2, "observation index out of range"),
    ([-1], S2, T2, E2, "observation index out of range"),
    ([2**62], [np.nan, np.inf], T2, E2, "observation index out of range"),
]


@pytest.mark.parametrize("fn", [cp.hmm_forward, cp.hmm_backward, cp.hmm_viterbi])
@pytest.mark.parametrize("obs,start,trans,emit,msg", HMM_ERRORS)
def test_hmm_checks(fn, obs, start, trans, emit, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        fn(obs, start, trans, emit)


def test_float_observations_are_truncated():
    model = ([0.0, 1.9, 2.5], S2, T2, np.random.default_rng(0).random((2, 3)))
    assert_array_equal(cp.hmm_forward(*model), cp.hmm_forward([0, 1, 2], *model[1:]))
