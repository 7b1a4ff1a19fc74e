"""_cluster_prims functions over a caller's CSR graph: DBSCAN labels and
propagation of row values along weighted edges."""
import re

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import _cluster_prims as cp

# dbscan_neighbors of [[0], [1], [2], [10]] with eps 1: rows [0,1], [0,1,2], [1,2], [3].
INDPTR = np.array([0, 2, 5, 7, 8])
INDICES = np.array([0, 1, 0, 1, 2, 1, 2, 3])


@pytest.mark.parametrize("min_samples,labels,core", [
    (3, [0, 0, 0, -1], [1]),
    (1, [0, 0, 0, 1], [0, 1, 2, 3]),
    (2, [0, 0, 0, -1], [0, 1, 2]),
    (4, [-1, -1, -1, -1], []),
])
def test_dbscan_labels_small_graph(min_samples, labels, core):
    got_labels, got_core = cp.dbscan_labels(INDPTR, INDICES, min_samples)
    assert got_labels.dtype == np.int64 and got_core.dtype == np.int64
    assert_array_equal(got_labels, labels)
    assert_array_equal(got_core, core)


def test_dbscan_labels_border_node_keeps_first_cluster():
    # Node 2 is a non-core neighbour of both core nodes 0 and 4; cluster 0
    # reaches it first. Node 2's own row is never expanded.
    indptr = [0, 3, 5, 7, 9, 12]
    indices = [0, 1, 2, 0, 1, 2, 4, 3, 4, 2, 3, 4]
    labels, core = cp.dbscan_labels(indptr, indices, 3)
    assert_array_equal(core, [0, 4])
    assert_array_equal(labels, [0, 0, 0, 1, 1])


def test_dbscan_labels_follows_edges_in_stored_direction():
    # 0 -> 1 only: core 0 labels 1, but core 1 (whose row does not list 0)
    # is then expanded in the same cluster, and 2 is reached through 1.
    labels, _ = cp.dbscan_labels([0, 2, 4, 5], [0, 1, 1, 2, 2], 1)
    assert_array_equal(labels, [0, 0, 0])
    labels, _ = cp.dbscan_labels([0, 1, 3], [0, 0, 1], 2)
    assert_array_equal(labels, [0, 0])  # node 1 core (2 entries), reaches 0


@pytest.mark.parametrize("eps,min_samples", [(0.5, 4), (0.35, 3), (0.8, 10)])
def test_dbscan_end_to_end_matches_sklearn(eps, min_samples):
    from sklearn.cluster import DBSCAN

    rng = np.random.default_rng(11)
    centres = rng.standard_normal((5, 3)) * 4
    X = np.concatenate([c + 0.4 * rng.standard_normal((80, 3)) for c in centres])
    X = np.concatenate([X, rng.uniform(-8, 8, (60, 3))])
    indptr, indices, _ = cp.dbscan_neighbors(X, eps)
    labels, core = cp.dbscan_labels(indptr, indices, min_samples)
    ref = DBSCAN(eps=eps, min_samples=min_samples, metric="euclidean", algorithm="brute").fit(X)
    assert_array_equal(core, ref.core_sample_indices_)
    # Both number clusters from the lowest unvisited core node upwards and give
    # a border node the first cluster that reaches it, so the labels coincide.
    assert_array_equal(labels, ref.labels_)
    assert labels.max() >= 3


DBSCAN_ERRORS = [
    ([0], [], 1, "invalid CSR arrays or min_samples"),
    ([[0, 1]], [0], 1, "invalid CSR arrays or min_samples"),
    ([0, 1], [[0]], 1, "invalid CSR arrays or min_samples"),
    ([0, 1], [0], 0, "invalid CSR arrays or min_samples"),
    ([1, 1], [], 1, "invalid CSR row pointer"),
    ([0, 2], [0], 1, "invalid CSR row pointer"),
    ([0, 2, 1], [0], 1, "indptr must be non-decreasing and non-negative"),
    ([0, -1, 1], [0], 1, "indptr must be non-decreasing and non-negative"),
    ([0, 1, 2], [0, 2], 1, "invalid CSR indices"),
    ([0, 1, 2], [-1, 0], 1, "invalid CSR indices"),
]


@pytest.mark.parametrize("indptr,indices,min_samples,msg", DBSCAN_ERRORS)
def test_dbscan_labels_checks(indptr, indices, min_samples, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        cp.dbscan_labels(indptr, indices, min_samples)


def test_dbscan_labels_float_indptr_is_truncated():
    labels, core = cp.dbscan_labels(np.array([0.0, 2.7, 5.2, 7.9, 8.0]), INDICES.astype(float), 3)
    assert_array_equal(labels, [0, 0, 0, -1])
    # A pointer of 0.9 truncates to 0 and no longer reaches the one index.
    with pytest.raises(ValueError, match=re.escape("invalid CSR row pointer")):
        cp.dbscan_labels(np.array([0.0, 0.9]), [0], 1)


# -------------------------------------------------------------- csr_propagate

def random_graph(rng, n, per_row):
    lengths = rng.integers(0, per_row + 1, n)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    indices = rng.integers(0, n, indptr[-1])
    weights = rng.standard_normal(indptr[-1])
    return indptr, indices, weights


def test_csr_propagate_matches_scipy():
    from scipy.sparse import csr_matrix

    rng = np.random.default_rng(12)
    n, k = 300, 5
    indptr, indices, weights = random_graph(rng, n, 8)
    F = rng.standard_normal((n, k))
    got = cp.csr_propagate(indptr, indices, weights, F)
    expected = csr_matrix((weights, indices, indptr), shape=(n, n)) @ F
    assert_array_equal(got, expected)


def test_csr_propagate_repeats_and_empty_rows():
    F = np.array([[1.0, 2.0], [10.0, 20.0]])
    # Row 0 lists node 1 twice; row 1 is empty.
    got = cp.csr_propagate([0, 2, 2], [1, 1], [0.5, 0.25], F)
    assert_array_equal(got, [[7.5, 15.0], [0.0, 0.0]])


def test_csr_propagate_threaded_rows_equal_serial_rows():
    rng = np.random.default_rng(13)
    n, k = 2**16, 16
    indptr, indices, weights = random_graph(rng, n, 6)
    F = rng.standard_normal((n, k))
    full = cp.csr_propagate(indptr, indices, weights, F)
    # Output columns are independent: one column at a time is n x 1 work,
    # below the thread threshold, so it runs on the calling thread.
    for col in (0, 7, 15):
        alone = cp.csr_propagate(indptr, indices, weights, F[:, col:col + 1])
        assert_array_equal(full[:, col:col + 1], alone)


PROP_ERRORS = [
    # F first, even when the CSR arrays are wrong too.
    ([0], [5], [], np.ones(2), "F must be a 2D array"),
    ([0, 1], [0], [1.0], [[np.nan]], "F must contain only finite values"),
    ([[0, 1]], [0], [1.0], [[1.0]], "invalid CSR arrays"),
    ([0, 1], [0], [1.0, 2.0], [[1.0]], "invalid CSR arrays"),
    ([0, 1, 1], [0], [1.0], [[1.0]], "invalid CSR arrays"),
    ([], [], [], [[1.0]], "invalid CSR arrays"),
    ([1, 1], [0], [1.0], [[1.0]], "invalid CSR row pointer"),
    ([0, 2, 1], [0], [1.0], [[1.0], [2.0]], "indptr must be non-decreasing and non-negative"),
    ([0, 1], [1], [1.0], [[1.0]], "invalid CSR indices or weights"),
    ([0, 1], [-1], [1.0], [[1.0]], "invalid CSR indices or weights"),
    ([0, 1], [0], [np.nan], [[1.0]], "invalid CSR indices or weights"),
    ([0, 1], [0], [np.inf], [[1.0]], "invalid CSR indices or weights"),
]


@pytest.mark.parametrize("indptr,indices,weights,F,msg", PROP_ERRORS)
def test_csr_propagate_checks(indptr, indices, weights, F, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        cp.csr_propagate(indptr, indices, weights, F)
