"""_point_index: PointIndex construction, lifetime and exact k-nearest queries."""
import gc
import re
import threading

import numpy as np
import pytest
from scipy.spatial import cKDTree

import _point_index
from _point_index import PointIndex
from lock_probe import back_to_back, lockout_share


def brute_knn(X, Q, k):
    """The k smallest (squared distance, row) pairs per query row, distances
    summed over features in order, ties by smaller row."""
    X = np.asarray(X, dtype=np.float64)
    Q = np.asarray(Q, dtype=np.float64)
    D = np.zeros((len(Q), len(X)))
    for c in range(X.shape[1]):
        t = Q[:, c, None] - X[None, :, c]
        D = D + t * t
    rows = np.broadcast_to(np.arange(len(X)), D.shape)
    order = np.lexsort((rows, D), axis=1)[:, :k]
    return order.astype(np.int32), np.take_along_axis(D, order, axis=1)


def assert_same_answer(got, expected):
    idx, dist = got
    assert idx.dtype == np.int32 and dist.dtype == np.float64
    assert idx.flags.c_contiguous and dist.flags.c_contiguous
    np.testing.assert_array_equal(idx, expected[0])
    np.testing.assert_array_equal(dist, expected[1])


def grid_points(rng, n, d, span=3):
    """Small-integer coordinates: duplicate rows and many equal distances."""
    return rng.integers(-span, span + 1, size=(n, d)).astype(np.float64)


@pytest.mark.parametrize(
    "n, d, m, k, kind",
    [
        (1, 1, 4, 1, "normal"),
        (2, 3, 5, 1, "normal"),
        (2, 3, 5, 2, "normal"),
        (3, 2, 6, 3, "grid"),
        (60, 1, 20, 7, "grid"),
        (300, 3, 50, 10, "normal"),
        (300, 3, 80, 10, "grid"),
        (257, 5, 40, 257, "grid"),
        (500, 9, 30, 4, "normal"),
        (400, 2, 60, 25, "grid"),
        (3000, 2, 200, 15, "grid"),
        (2500, 4, 100, 12, "normal"),
    ],
)
def test_query_matches_brute_force_with_row_tie_order(n, d, m, k, kind):
    rng = np.random.default_rng(n * 31 + d)
    if kind == "grid":
        X, Q = grid_points(rng, n, d), grid_points(rng, m, d)
    else:
        X, Q = rng.standard_normal((n, d)), rng.standard_normal((m, d))
    assert_same_answer(PointIndex(X).query(Q, k), brute_knn(X, Q, k))


def test_neighbour_sets_agree_with_scipy():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((2000, 3))
    Q = rng.standard_normal((300, 3))
    idx, dist = PointIndex(X).query(Q, 8)
    ref_dist, ref_idx = cKDTree(X).query(Q, 8)
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_allclose(dist, ref_dist**2, rtol=1e-12)


def test_query_point_on_duplicate_rows_lists_smallest_row_first():
    X = np.array([[1.0, 1.0], [5.0, 5.0], [1.0, 1.0], [0.0, 0.0], [1.0, 1.0]])
    idx, dist = PointIndex(X).query([[1.0, 1.0]], 4)
    assert idx.tolist() == [[0, 2, 4, 3]]
    assert dist.tolist() == [[0.0, 0.0, 0.0, 2.0]]


def test_k_equal_n_returns_every_row_sorted():
    rng = np.random.default_rng(3)
    X = grid_points(rng, 40, 2, span=2)
    idx, dist = PointIndex(X).query(X[:5], 40)
    assert sorted(idx[0].tolist()) == list(range(40))
    assert_same_answer((idx, dist), brute_knn(X, X[:5], 40))


def test_single_row_index_and_empty_query():
    index = PointIndex([[2.0, -1.0]])
    idx, dist = index.query([[0.0, 0.0], [2.0, -1.0]], 1)
    assert idx.tolist() == [[0], [0]] and dist.tolist() == [[5.0], [0.0]]
    idx, dist = PointIndex(np.ones((4, 3))).query(np.empty((0, 3)), 2)
    assert idx.shape == (0, 2) and idx.dtype == np.int32
    assert dist.shape == (0, 2) and dist.dtype == np.float64


def test_keywords_in_either_order_and_positional_constructor():
    X = np.arange(12.0).reshape(6, 2)
    index = PointIndex(X)
    a = index.query(Q=X[:2], k=3)
    b = index.query(k=3, Q=X[:2])
    np.testing.assert_array_equal(a[0], b[0])
    with pytest.raises(TypeError):
        PointIndex(X=X)


def test_overflowing_distances_are_ordered_by_row():
    X = np.array([[1e200], [-1e200], [1e200], [0.0]])
    idx, dist = PointIndex(X).query([[-1e200]], 4)  # (1e200)^2 overflows: three +inf
    assert idx.tolist() == [[1, 0, 2, 3]]
    assert dist[0, 0] == 0.0 and np.isinf(dist[0, 1:]).all()


E2 = "X must be a 2D array"
EMPTY = "X must be non-empty"
FINITE = "X must contain only finite values"


@pytest.mark.parametrize(
    "X, message",
    [
        (np.ones(3), E2),
        (np.ones((2, 2, 2)), E2),
        (np.array([np.nan, 1.0]), E2),  # shape before values
        (np.empty((0, 3)), EMPTY),
        (np.empty((3, 0)), EMPTY),
        (np.array([[0.0, np.nan], [1.0, 1.0]]), FINITE),
        (np.array([[0.0, 1.0], [np.inf, 1.0]]), FINITE),
        (np.array([[-np.inf]]), FINITE),
        (None, E2),
    ],
)
def test_constructor_checks(X, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        PointIndex(X)


def test_constructor_refuses_unconvertible_input():
    with pytest.raises(TypeError):
        PointIndex("not an array")
    with pytest.raises(TypeError):
        PointIndex()


Q2 = "Q must be a 2D array"
QF = "Q must have the same number of features as X"
KR = "k must be between 1 and the number of samples"
QN = "Q must contain only finite values"


@pytest.mark.parametrize(
    "Q, k, message",
    [
        (np.zeros(3), 1, Q2),  # a single point must be given as one row
        (np.zeros((1, 1, 3)), 1, Q2),
        (np.zeros((2, 4)), 1, QF),
        (np.zeros((2, 4)), 0, QF),  # features before k
        (np.zeros((0, 2)), 1, QF),
        (np.zeros((2, 3)), 0, KR),
        (np.zeros((2, 3)), 6, KR),
        (np.zeros((2, 3)), -1, KR),
        (np.zeros((0, 3)), 0, KR),
        (np.array([[0.0, np.nan, 0.0]]), 0, KR),  # k before values
        (np.array([[0.0, np.nan, 0.0]]), 1, QN),
        (np.array([[0.0, 0.0, 0.0], [np.inf, 0.0, 0.0]]), 5, QN),
    ],
)
def test_query_checks(Q, k, message):
    index = PointIndex(np.arange(15.0).reshape(5, 3))
    with pytest.raises(ValueError, match=re.escape(message)):
        index.query(Q, k)


@pytest.mark.parametrize("k", [2.0, np.float64(2.0), "2", None, 2**70])
def test_query_refuses_non_integer_k(k):
    index = PointIndex(np.arange(15.0).reshape(5, 3))
    with pytest.raises(TypeError):
        index.query(np.zeros((1, 3)), k)


def test_query_accepts_numpy_integer_k_and_integer_lists():
    index = PointIndex([[0, 0], [3, 4], [1, 1]])
    idx, dist = index.query([[0, 0]], np.int64(2))
    assert idx.tolist() == [[0, 2]] and dist.tolist() == [[0.0, 2.0]]


def test_float64_c_contiguous_points_are_shared():
    X = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0]])
    index = PointIndex(X)
    X[1] = [1.0, 1.0]  # the index reads the caller's array at query time
    idx, dist = index.query([[1.0, 1.0]], 3)
    assert set(idx[0].tolist()) == {0, 1, 2}
    expected = ((X[idx[0]] - [1.0, 1.0]) ** 2).sum(axis=1)
    np.testing.assert_array_equal(dist[0], expected)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.array([[0, 0], [10, 0], [20, 0]], dtype=np.int64),
        lambda: np.asfortranarray(np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0]])),
        lambda: np.array([[0.0, 0.0, 9.0], [10.0, 0.0, 9.0], [20.0, 0.0, 9.0]])[:, :2],
    ],
)
def test_converted_points_are_a_private_copy(make):
    X = make()
    index = PointIndex(X)
    X[...] = 0
    idx, dist = index.query([[10.0, 0.0]], 3)
    assert idx.tolist() == [[1, 0, 2]] and dist.tolist() == [[0.0, 100.0, 100.0]]


def test_index_keeps_its_points_alive():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((200, 3))
    Q = rng.standard_normal((10, 3))
    expected = brute_knn(X, Q, 5)
    index = PointIndex(X)
    del X
    gc.collect()
    np.ones((200, 3)) * 7.0  # reuse freed memory if the points had been released
    assert_same_answer(index.query(Q, 5), expected)


def test_concurrent_queries_on_one_index():
    rng = np.random.default_rng(11)
    X = rng.standard_normal((5000, 3))
    index = PointIndex(X)
    queries = [rng.standard_normal((400, 3)) for _ in range(6)]
    expected = [index.query(Q, 6) for Q in queries]
    results = [None] * len(queries)

    def run(t):
        results[t] = index.query(queries[t], 6)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(len(queries))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, exp in zip(results, expected):
        assert_same_answer(got, exp)


def test_module_registers_only_the_class_without_docstring():
    assert _point_index.__doc__ is None
    public = {name for name in dir(_point_index) if not name.startswith("__")}
    assert public == {"PointIndex"}


def test_query_on_an_instance_never_initialised_raises():
    import _point_index
    raw = _point_index.PointIndex.__new__(_point_index.PointIndex)
    with pytest.raises(TypeError, match="not initialised"):
        raw.query(np.zeros((1, 2)), 1)


# ---- the interpreter lock ----------------------------------------------------


def construction():
    """The tree build: serial, with the lock held throughout."""
    return PointIndex, (np.random.default_rng(12).standard_normal((100_000, 3)),)


def search():
    """The k-nearest search of 80 000 queries; the index is built here, before
    the probed calls, and the search outweighs the check of Q and the
    allocation of the two results."""
    rng = np.random.default_rng(13)
    index = PointIndex(rng.standard_normal((100_000, 3)))
    return index.query, (rng.standard_normal((80_000, 3)), 10)


@pytest.mark.parametrize("work,times,releases", [
    pytest.param(construction, 9, False, id="PointIndex"),
    pytest.param(search, 1, True, id="query"),
])
def test_interpreter_lock(work, times, releases):
    fn, args = work()
    elapsed, share = lockout_share(back_to_back(fn, args, times))
    assert (share < 0.5) == releases, (elapsed, share)
