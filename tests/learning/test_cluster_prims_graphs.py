"""_cluster_prims: registration, argument conversion, dense affinities and
neighbour graphs."""
import math
import re

import numpy as np
import pytest

from conftest import misaligned

import _cluster_prims as cp

RNG = np.random.default_rng(12345)


def ordered_sqdist(A, B):
    """Squared distances summed feature by feature from 0.0, the kernels' order."""
    s = np.zeros((len(A), len(B)))
    for f in range(A.shape[1]):
        t = A[:, f][:, None] - B[:, f][None, :]
        s = s + t * t
    return s


def csr_rows(indptr, indices, values=None):
    rows = [indices[indptr[i]:indptr[i + 1]].tolist() for i in range(len(indptr) - 1)]
    if values is None:
        return rows
    return rows, [values[indptr[i]:indptr[i + 1]].tolist() for i in range(len(indptr) - 1)]


# --- module and binding --------------------------------------------------------

def test_module_docstring_and_registration_order():
    assert cp.__doc__ == "Accelerated machine-learning kernels."
    names = [n for n in vars(cp) if not n.startswith("_")]
    expected = ["rbf_affinity", "knn_affinity", "knn_graph", "radius_neighbors", "dbscan_neighbors"]
    assert [n for n in names if n in expected] == expected


def test_keyword_arguments_refused():
    X = np.zeros((3, 2))
    with pytest.raises(TypeError):
        cp.rbf_affinity(X=X, gamma=1.0)


@pytest.mark.parametrize("k", [2.0, np.float64(2.0), "2", None])
def test_integer_parameter_refuses_floats_and_others(k):
    with pytest.raises(TypeError):
        cp.knn_affinity(RNG.standard_normal((5, 2)), k)


@pytest.mark.parametrize("k", [2, np.int64(2), np.int32(2), np.float32(2.7), True * 2])
def test_integer_parameter_takes_integers_and_truncates_other_numbers(k):
    X = RNG.standard_normal((6, 2))
    assert np.array_equal(cp.knn_affinity(X, k), cp.knn_affinity(X, 2))


def test_huge_integer_refused_by_binding():
    with pytest.raises(TypeError):
        cp.knn_graph(np.zeros((3, 1)), 2**64)


def test_array_likes_are_converted():
    X = [[0.0, 1.0], [2.0, 3.0], [1.0, 1.0]]
    np.testing.assert_array_equal(cp.rbf_affinity(X, 1.0), cp.rbf_affinity(np.array(X), 1.0))
    Xi = np.array(X, dtype=np.int32)
    np.testing.assert_array_equal(cp.rbf_affinity(Xi, 1.0), cp.rbf_affinity(np.array(X), 1.0))
    Xf = np.asfortranarray(np.array(X))
    np.testing.assert_array_equal(cp.knn_graph(Xf, 1)[1], cp.knn_graph(np.array(X), 1)[1])


def test_misaligned_input_gives_the_aligned_result():
    X = RNG.standard_normal((40, 5))
    Xm = misaligned(X)
    np.testing.assert_array_equal(cp.rbf_affinity(Xm, 0.3), cp.rbf_affinity(X, 0.3))
    for got, want in zip(cp.radius_neighbors(Xm, misaligned(X[:7]), 2.0), cp.radius_neighbors(X, X[:7], 2.0)):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(cp.knn_graph(Xm, 3), cp.knn_graph(X, 3)):
        np.testing.assert_array_equal(got, want)


# --- shared matrix checks ---------------------------------------------------------

MATRIX_CALLS = {
    "rbf_affinity": lambda X: cp.rbf_affinity(X, 1.0),
    "knn_affinity": lambda X: cp.knn_affinity(X, 1),
    "knn_graph": lambda X: cp.knn_graph(X, 1),
    "radius_neighbors": lambda X: cp.radius_neighbors(X, np.zeros((2, 2)), 1.0),
    "dbscan_neighbors": lambda X: cp.dbscan_neighbors(X, 1.0),
}


@pytest.mark.parametrize("name", MATRIX_CALLS)
@pytest.mark.parametrize("X, message", [
    (np.zeros(4), "X must be a 2D array"),
    (np.zeros((2, 2, 2)), "X must be a 2D array"),
    (np.zeros((0, 2)), "X must be non-empty"),
    (np.zeros((3, 0)), "X must be non-empty"),
    (np.array([[0.0, 1.0], [np.nan, 0.0]]), "X must contain only finite values"),
    (np.array([[0.0, -np.inf], [1.0, 0.0]]), "X must contain only finite values"),
])
def test_matrix_checks(name, X, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        MATRIX_CALLS[name](X)


@pytest.mark.parametrize("call, message", [
    # the scalar is checked before X
    (lambda: cp.rbf_affinity(np.zeros(3), np.nan), "gamma must be finite"),
    (lambda: cp.rbf_affinity(np.zeros((2, 2)), np.inf), "gamma must be finite"),
    (lambda: cp.radius_neighbors(np.zeros(3), np.zeros((1, 1)), 0.0), "radius must be positive and finite"),
    (lambda: cp.dbscan_neighbors(np.zeros(3), -1.0), "eps must be positive and finite"),
    # X before X_fit, and both before the feature count
    (lambda: cp.radius_neighbors(np.zeros((2, 2)), np.zeros((2, 0)), 1.0), "X_fit must be non-empty"),
    (lambda: cp.radius_neighbors(np.zeros((2, 0)), np.zeros(2), 1.0), "X must be non-empty"),
    (lambda: cp.radius_neighbors(np.zeros((2, 2)), np.zeros((2, 3)), 1.0),
     "X and X_fit must have the same number of features"),
    # X is validated before n_neighbors
    (lambda: cp.knn_graph(np.full((3, 1), np.nan), 0), "X must contain only finite values"),
])
def test_check_order(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


@pytest.mark.parametrize("value", [0.0, -1.0, np.nan, np.inf, -np.inf])
def test_radius_and_eps_must_be_positive_and_finite(value):
    X = np.zeros((2, 1))
    with pytest.raises(ValueError, match="radius must be positive and finite"):
        cp.radius_neighbors(X, X, value)
    with pytest.raises(ValueError, match="eps must be positive and finite"):
        cp.dbscan_neighbors(X, value)


@pytest.mark.parametrize("fn", [cp.knn_affinity, cp.knn_graph])
@pytest.mark.parametrize("n, k", [(4, 0), (4, 4), (4, -1), (4, 5), (1, 1), (1, 0)])
def test_n_neighbors_range(fn, n, k):
    with pytest.raises(ValueError, match=re.escape("n_neighbors must be between 1 and n_samples - 1")):
        fn(RNG.standard_normal((n, 2)), k)


# --- rbf_affinity ------------------------------------------------------------------

def test_rbf_affinity_matches_ordered_oracle_bit_for_bit():
    X = RNG.standard_normal((37, 6))
    gamma = 0.37
    K = cp.rbf_affinity(X, gamma)
    s = ordered_sqdist(X, X)
    want = np.array([[0.0 if i == j else math.exp(-gamma * s[i, j]) for j in range(37)] for i in range(37)])
    np.testing.assert_array_equal(K, want)
    np.testing.assert_array_equal(K, K.T)


def test_rbf_affinity_edges():
    np.testing.assert_array_equal(cp.rbf_affinity(np.array([[3.0, 4.0]]), 2.0), [[0.0]])
    K = cp.rbf_affinity(RNG.standard_normal((5, 3)), 0.0)
    np.testing.assert_array_equal(K, 1.0 - np.eye(5))
    # negative gamma is accepted
    assert (cp.rbf_affinity(RNG.standard_normal((4, 2)), -0.5)[~np.eye(4, dtype=bool)] > 1.0).all()


def test_rbf_affinity_threaded_rows_match_oracle():
    X = RNG.standard_normal((1100, 3))  # 1100 * 1100 >= 2**20: worker threads
    K = cp.rbf_affinity(X, 0.8)
    rows = [0, 274, 275, 550, 824, 825, 1099]
    s = ordered_sqdist(X[rows], X)
    for r, i in enumerate(rows):
        want = [0.0 if j == i else math.exp(-0.8 * s[r, j]) for j in range(1100)]
        np.testing.assert_array_equal(K[i], want)


# --- knn_affinity and knn_graph -------------------------------------------------------

TIES = np.array([[0.0], [1.0], [-1.0]])


def test_tie_rule_lower_index_wins():
    np.testing.assert_array_equal(cp.knn_affinity(TIES, 1), [[0, 1, 1], [1, 0, 0], [1, 0, 0]])
    indptr, indices, data = cp.knn_graph(TIES, 1)
    assert indptr.tolist() == [0, 2, 3, 4] and indices.tolist() == [1, 2, 0, 0]
    assert data.tolist() == [1.0] * 4
    assert indptr.dtype == np.int64 and indices.dtype == np.int64 and data.dtype == np.float64


def test_ties_at_the_cut_keep_lower_indices():
    # Row 0 has four candidates at distance 1 and takes 1 and 2; each outer point
    # has 0 nearest, then two candidates at distance 2 and takes the lower index.
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    directed = {0: [1, 2], 1: [0, 2], 2: [0, 1], 3: [0, 2], 4: [0, 1]}
    want = [sorted(set(directed[i]) | {j for j in directed if i in directed[j]}) for i in range(5)]
    indptr, indices, _ = cp.knn_graph(X, 2)
    assert csr_rows(indptr, indices) == want
    A = cp.knn_affinity(X, 2)
    assert [np.flatnonzero(r).tolist() for r in A] == want


def test_knn_graph_two_rows():
    indptr, indices, data = cp.knn_graph(np.array([[0.0, 0.0], [1.0, 1.0]]), 1)
    assert (indptr.tolist(), indices.tolist(), data.tolist()) == ([0, 1, 2], [1, 0], [1.0, 1.0])


@pytest.mark.parametrize("n, d, k", [(60, 4, 5), (300, 3, 10), (1100, 2, 7), (200, 5, 40)])
def test_knn_graph_and_affinity_match_sklearn(n, d, k):
    from sklearn.neighbors import kneighbors_graph
    X = RNG.standard_normal((n, d))
    A = kneighbors_graph(X, k, mode="connectivity", include_self=False)
    want = (A.maximum(A.T)).toarray()
    indptr, indices, data = cp.knn_graph(X, k)
    got = np.zeros((n, n))
    got[np.repeat(np.arange(n), np.diff(indptr)), indices] = data
    np.testing.assert_array_equal(got, want)
    for i in range(n):  # strictly ascending rows, no self loops
        row = indices[indptr[i]:indptr[i + 1]]
        assert (np.diff(row) > 0).all() and i not in row
    np.testing.assert_array_equal(cp.knn_affinity(X, k), want)


def test_knn_affinity_all_neighbours():
    X = RNG.standard_normal((7, 2))
    np.testing.assert_array_equal(cp.knn_affinity(X, 6), 1.0 - np.eye(7))


# --- radius_neighbors and dbscan_neighbors ---------------------------------------------

def test_radius_is_inclusive_and_empty_rows_allowed():
    indptr, indices, dist = cp.radius_neighbors(np.array([[0.0], [10.0]]), np.array([[3.0]]), 3.0)
    assert indptr.tolist() == [0, 1, 1] and indices.tolist() == [0] and dist.tolist() == [3.0]


def test_radius_neighbors_matches_sklearn():
    from sklearn.neighbors import NearestNeighbors
    X = RNG.standard_normal((300, 4))
    Y = RNG.standard_normal((250, 4))
    r = 1.3
    indptr, indices, dist = cp.radius_neighbors(X, Y, r)
    sk_dist, sk_ind = NearestNeighbors(radius=r).fit(Y).radius_neighbors(X)
    s = ordered_sqdist(X, Y)
    rows, dists = csr_rows(indptr, indices, dist)
    for i in range(len(X)):
        assert rows[i] == sorted(sk_ind[i].tolist())
        np.testing.assert_array_equal(dists[i], np.sqrt(s[i, rows[i]]))
        np.testing.assert_allclose(sorted(dists[i]), sorted(sk_dist[i]), rtol=1e-12, atol=1e-12)


def test_radius_neighbors_threaded_rows_equal_serial_rows():
    X = RNG.standard_normal((1200, 3))
    Y = RNG.standard_normal((1000, 3))  # 1200 * 1000 >= 2**20: worker threads
    big = cp.radius_neighbors(X, Y, 0.5)
    rows, dists = csr_rows(*big)
    for i in [0, 299, 300, 600, 899, 900, 1199]:
        p, ind, dd = cp.radius_neighbors(X[i:i + 1], Y, 0.5)
        assert ind.tolist() == rows[i] and dd.tolist() == dists[i]


def test_dbscan_neighbors_matches_oracle_and_lists_self():
    X = RNG.standard_normal((200, 3))
    eps = 0.7
    indptr, indices, data = cp.dbscan_neighbors(X, eps)
    s = ordered_sqdist(X, X)
    assert csr_rows(indptr, indices) == [np.flatnonzero(s[i] <= eps * eps).tolist() for i in range(200)]
    assert (data == 1.0).all()
    # eps * eps underflows to 0.0: every row still lists itself
    indptr, indices, _ = cp.dbscan_neighbors(X, 1e-200)
    assert indptr.tolist() == list(range(201)) and indices.tolist() == list(range(200))


def directed_knn_oracle(X, k):
    """Each row's k nearest other rows by (ordered squared distance, index)."""
    s = ordered_sqdist(X, X)
    n = len(X)
    out = []
    for i in range(n):
        j = np.array([c for c in range(n) if c != i])
        order = np.lexsort((j, s[i, j]))
        out.append(set(j[order[:k]].tolist()))
    return out


def few_feature_sets():
    rng = np.random.default_rng(7)
    grid = rng.integers(0, 6, size=(1300, 3)).astype(float)       # many ties and duplicates
    lattice = rng.integers(0, 3, size=(1100, 4)).astype(float)    # more duplicates than k
    return {
        "gaussian 2-d": rng.standard_normal((1500, 2)),
        "integer grid 3-d": grid,
        "coarse lattice 4-d": lattice,
        "one feature, spread": rng.uniform(-1e6, 1e6, (1200, 1)),
    }


@pytest.mark.parametrize("name", list(few_feature_sets()))
@pytest.mark.parametrize("k", [1, 7, 32])
def test_knn_rows_with_few_features_match_the_full_scan(name, k):
    # Sizes and feature counts where the neighbour search prunes with boxes:
    # the neighbour sets, ties included, are those of the full ordered scan.
    X = few_feature_sets()[name]
    want = directed_knn_oracle(X, k)
    n = len(X)
    A = cp.knn_affinity(X, k)
    sym = [sorted(want[i] | {j for j in range(n) if i in want[j]}) for i in range(n)]
    assert [np.flatnonzero(r).tolist() for r in A] == sym
    indptr, indices, _ = cp.knn_graph(X, k)
    assert csr_rows(indptr, indices) == sym


@pytest.mark.parametrize("name", list(few_feature_sets()))
def test_radius_and_eps_rows_with_few_features_match_the_full_scan(name):
    # Integer data puts many rows exactly at the radius: they are inside.
    X = few_feature_sets()[name]
    Q = X[::7] + 0.0
    r = 2.0 if "one feature" not in name else 3e4
    s = ordered_sqdist(Q, X)
    indptr, indices, dist = cp.radius_neighbors(Q, X, r)
    rows, dists = csr_rows(indptr, indices, dist)
    want = [np.flatnonzero(s[a] <= r * r).tolist() for a in range(len(Q))]
    assert rows == want
    for a in range(len(Q)):
        np.testing.assert_array_equal(dists[a], np.sqrt(s[a, want[a]]))
    s_all = ordered_sqdist(X, X)
    indptr, indices, _ = cp.dbscan_neighbors(X, r)
    assert csr_rows(indptr, indices) == [np.flatnonzero(s_all[i] <= r * r).tolist() for i in range(len(X))]
