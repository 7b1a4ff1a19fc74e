"""_cluster_prims: unlocked sections against concurrent writers, and summation
orders pinned to the last bit."""
import math
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

import _cluster_prims as cp

# The functions that follow caller indices (CSR row pointers and targets,
# observations) into memory while the interpreter lock is released. Another
# Python thread overwrites those indices with out-of-range values once the
# call has passed its checks; the call must neither crash nor read through the
# new values. Run in a child process, since the fault is a crash.
RACE_SCRIPT = textwrap.dedent("""
    import threading, time
    import numpy as np
    import _cluster_prims as cp

    rng = np.random.default_rng(0)
    n, deg = 200_000, 8
    indptr = np.arange(0, deg * n + 1, deg, dtype=np.int64)
    indices = rng.integers(0, n, deg * n).astype(np.int64)
    weights = rng.standard_normal(deg * n)
    F = rng.standard_normal((n, 32))
    T, S = 2_000_000, 4
    obs = rng.integers(0, 2, T).astype(np.int64)
    start, trans, emit = rng.random(S), rng.random((S, S)), rng.random((S, 2))

    cases = [
        ("csr_propagate", indices, lambda: cp.csr_propagate(indptr, indices, weights, F)),
        ("csr_propagate", indptr, lambda: cp.csr_propagate(indptr, indices, weights, F)),
        ("dbscan_labels", indices, lambda: cp.dbscan_labels(indptr, indices, 1)),
        ("dbscan_labels", indptr, lambda: cp.dbscan_labels(indptr, indices, 1)),
        ("hmm_forward", obs, lambda: cp.hmm_forward(obs, start, trans, emit)),
        ("hmm_backward", obs, lambda: cp.hmm_backward(obs, start, trans, emit)),
        ("hmm_viterbi", obs, lambda: cp.hmm_viterbi(obs, start, trans, emit)),
    ]
    for name, target, call in cases:
        keep = target.copy()
        expected = call()
        go = threading.Event()

        def spoil():
            go.wait()
            time.sleep(0.002)
            target[1:] = 1 << 40

        thread = threading.Thread(target=spoil)
        thread.start()
        go.set()
        try:
            got = call()
        except ValueError:
            got = None  # the spoiled values reached the checks: refused
        thread.join()
        target[...] = keep
        if got is not None:
            pairs = zip(got, expected) if isinstance(got, tuple) else [(got, expected)]
            assert all(np.array_equal(a, b) for a, b in pairs), name
    print("ok")
""")


def test_indices_overwritten_during_a_call_are_not_followed():
    root = pathlib.Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", RACE_SCRIPT], capture_output=True, text=True,
                            timeout=300, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"


# Summation and grouping orders, visible in the last bit: small pure-Python
# references that add in the stated order, on data whose magnitudes spread
# over several decades so that another order would round differently.

def spread(rng, shape):
    return rng.standard_normal(shape) * 10.0 ** rng.uniform(-3, 3, shape)


def log_prob(p):
    return math.log(p + 1e-12)


def log_sum_exp(values):
    m = -math.inf
    for v in values:
        if v > m:
            m = v
    if math.isinf(m):
        return m
    total = 0.0
    for v in values:
        total += math.exp(v - m)
    return m + math.log(total)


def test_markov_passes_add_in_the_stated_order():
    rng = np.random.default_rng(21)
    S, M, T = 6, 3, 25
    obs = rng.integers(0, M, T)
    start, trans, emit = rng.random(S), rng.random((S, S)), rng.random((S, M))
    trans[rng.random((S, S)) < 0.2] = 0.0
    alpha = [[log_prob(start[j]) + log_prob(emit[j, obs[0]]) for j in range(S)]]
    for t in range(1, T):
        alpha.append([log_prob(emit[s, obs[t]])
                      + log_sum_exp([log_prob(trans[r, s]) + alpha[-1][r] for r in range(S)])
                      for s in range(S)])
    beta = [[0.0] * S]
    for t in range(T - 2, -1, -1):
        beta.insert(0, [log_sum_exp([(log_prob(trans[r, s]) + log_prob(emit[s, obs[t + 1]])) + beta[0][s]
                                     for s in range(S)]) for r in range(S)])
    assert np.array_equal(cp.hmm_forward(obs, start, trans, emit), alpha)
    assert np.array_equal(cp.hmm_backward(obs, start, trans, emit), beta)


def test_gaussian_mixture_steps_add_in_the_stated_order():
    rng = np.random.default_rng(22)
    n, d, k = 9, 5, 3
    X, means = spread(rng, (n, d)), spread(rng, (k, d))
    P, logdet = rng.standard_normal((k, d, d)), rng.standard_normal(k)
    c0 = math.log(6.283185307179586) * d
    expected = np.empty((n, k))
    for a in range(n):
        for i in range(k):
            diff = [X[a, j] - means[i, j] for j in range(d)]
            q = 0.0
            for r in range(d):
                t = 0.0
                for c in range(d):
                    t += P[i, r, c] * diff[c]
                q += t * diff[r]
            expected[a, i] = ((logdet[i] + c0) + q) * -0.5
    assert np.array_equal(cp.gmm_log_gaussian(X, means, P, logdet), expected)

    R, reg = rng.random((n, k)), 0.25
    nk = [0.0] * k
    mu = [[0.0] * d for _ in range(k)]
    for i in range(n):
        for j in range(k):
            nk[j] += R[i, j]
            for f in range(d):
                mu[j][f] += R[i, j] * X[i, f]
    mu = [[mu[j][f] / (nk[j] + 1e-12) for f in range(d)] for j in range(k)]
    cov = [[[0.0] * d for _ in range(d)] for _ in range(k)]
    for i in range(n):
        for j in range(k):
            for a in range(d):
                v = (X[i, a] - mu[j][a]) * R[i, j]
                for b in range(d):
                    cov[j][a][b] += (X[i, b] - mu[j][b]) * v
    for j in range(k):
        for a in range(d):
            cov[j][a] = [c / (nk[j] + 1e-12) for c in cov[j][a]]
            cov[j][a][a] += reg
    weights, got_mu, got_cov = cp.gmm_m_step(X, R, reg)
    assert np.array_equal(weights, [(s + 1e-12) / n for s in nk])
    assert np.array_equal(got_mu, mu)
    assert np.array_equal(got_cov, cov)
