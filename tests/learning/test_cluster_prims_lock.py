"""Which _cluster_prims functions let other Python threads run while they
compute, and which keep the interpreter lock for the whole call.

Each row's input makes the step its contract is about dominate the call. For
the functions that release the lock, the work done without it outweighs the
checks, allocations and result building done with it held: the neighbour
searches look through many points and find few neighbours each, so the CSR
arrays built afterwards are short; the DBSCAN graph is large and random, so
following its edges outweighs counting the core nodes; knn_affinity's
zero-filled result is small beside its many features, and csr_propagate's
edge checks and zero-filled result beside its many columns per edge. Inputs
are built per row, outside the probed calls."""
import numpy as np
import pytest

import _cluster_prims as cp
from lock_probe import back_to_back, lockout_share


def points(n, d, seed=0):
    return np.random.default_rng(seed).standard_normal((n, d))


def with_gaps(X, share=0.1, seed=7):
    """X with a share of its entries missing (NaN), for imputation."""
    X = X.copy()
    X[np.random.default_rng(seed).random(X.shape) < share] = np.nan
    return X


def labels(n, k, seed=5):
    return np.random.default_rng(seed).integers(0, k, n)


def random_graph(n, degree, seed=1):
    """A CSR graph on n nodes with `degree` edges per row to random nodes:
    every node is a DBSCAN core node for min_samples <= degree."""
    indices = np.random.default_rng(seed).integers(0, n, n * degree)
    return np.arange(0, n * degree + 1, degree, dtype=np.int64), indices


def propagation(n, degree, k):
    indptr, indices = random_graph(n, degree)
    rng = np.random.default_rng(4)
    return indptr, indices, rng.random(len(indices)), rng.standard_normal((n, k))


def hmm(S, M, T, seed=2):
    rng = np.random.default_rng(seed)
    return rng.integers(0, M, T), rng.random(S), rng.random((S, S)), rng.random((S, M))


def gaussians(n, k, d, seed=3):
    rng = np.random.default_rng(seed)
    A = rng.standard_normal((k, d, d))
    precisions = A @ A.transpose(0, 2, 1) + d * np.eye(d)
    return rng.standard_normal((n, d)), rng.standard_normal((k, d)), precisions, np.zeros(k)


RELEASES, HOLDS = True, False


def row(fn, args, times, releases):
    """fn(*args()) called `times` times back to back."""
    return pytest.param(fn, args, times, releases, id=fn.__name__)


@pytest.mark.parametrize("fn,args,times,releases", [
    # Released after validation and result allocation.
    row(cp.rbf_affinity, lambda: (points(2000, 64), 0.1), 14, RELEASES),
    row(cp.knn_affinity, lambda: (points(500, 2048), 10), 5, RELEASES),
    row(cp.knn_impute, lambda: (with_gaps(points(3000, 32)), points(4000, 32, 1), 5, True), 1, RELEASES),
    row(cp.meanshift_update, lambda: (points(4000, 16), points(4000, 16, 1), 1.0), 7, RELEASES),
    row(cp.hmm_forward, lambda: hmm(8, 4, 500_000), 1, RELEASES),
    row(cp.hmm_backward, lambda: hmm(8, 4, 500_000), 1, RELEASES),
    # Many states: the pass (T x S x S) outweighs zero-filling its (T, S)
    # work tables, which is done with the lock held.
    row(cp.hmm_viterbi, lambda: hmm(512, 4, 350), 1, RELEASES),
    row(cp.csr_propagate, lambda: propagation(1000, 1500, 512), 1, RELEASES),
    row(cp.kmeans_assign, lambda: (points(100_000, 16), points(256, 16, 1)), 12, RELEASES),
    row(cp.gmm_log_gaussian, lambda: gaussians(100_000, 8, 16), 4, RELEASES),
    # Released only around the search or the expansion: the CSR arrays, and
    # dbscan_labels' labels and core indices, are built with the lock held.
    row(cp.radius_neighbors, lambda: (points(6000, 16), points(6000, 16, 1), 3.0), 10, RELEASES),
    row(cp.dbscan_neighbors, lambda: (points(6000, 16), 3.0), 10, RELEASES),
    row(cp.dbscan_labels, lambda: (*random_graph(500_000, 16), 3), 1, RELEASES),
    # Held throughout; knn_graph's worker threads run while the caller keeps it.
    row(cp.knn_graph, lambda: (points(2000, 64), 10), 16, HOLDS),
    row(cp.kmeans_update, lambda: (points(1_000_000, 16), labels(1_000_000, 8), 8), 10, HOLDS),
    row(cp.gmm_m_step, lambda: (points(300_000, 6), np.random.default_rng(6).random((300_000, 4)), 1e-6),
        7, HOLDS),
])
def test_interpreter_lock(fn, args, times, releases):
    elapsed, share = lockout_share(back_to_back(fn, args(), times))
    assert (share < 0.5) == releases, (elapsed, share)
