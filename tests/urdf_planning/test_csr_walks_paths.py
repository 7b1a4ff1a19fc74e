"""_csr_walks weighted shortest paths (dijkstra_weighted, all_pairs_dijkstra),
the interpreter lock, and traversals whose graph another thread rewrites."""
import re
import threading

import numpy as np
import pytest
from scipy.sparse import csgraph, csr_matrix

import _csr_walks as cw
from lock_probe import back_to_back, lockout_share
from race_helpers import same_bits

INF = float("inf")


def weighted(n, edges):
    """indptr, indices, weights of (u, v, w) triples, rows in the given order."""
    rows = [[] for _ in range(n)]
    for u, v, w in edges:
        rows[u].append((v, w))
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    flat = [e for r in rows for e in r]
    return (indptr, np.array([v for v, _ in flat], np.int64),
            np.array([w for _, w in flat], np.float64))


def random_weighted(rng, n, per_row):
    """Sorted rows without repeats, weights in [0.1, 1): the form SciPy reads
    the same way, with unique shortest paths."""
    targets = np.sort(rng.integers(0, n, (n, per_row)), axis=1)
    keep = np.ones(targets.shape, bool)
    keep[:, 1:] = targets[:, 1:] != targets[:, :-1]
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(keep.sum(axis=1), out=indptr[1:])
    indices = targets[keep].astype(np.int64)
    return indptr, indices, rng.uniform(0.1, 1.0, len(indices))


def to_scipy(indptr, indices, weights):
    n = len(indptr) - 1
    return csr_matrix((weights, indices, indptr), shape=(n, n))


# --- dijkstra_weighted --------------------------------------------------------------

def test_equal_distances_keep_the_first_popped_predecessor():
    dist, pred = cw.dijkstra_weighted(*weighted(4, [(0, 1, 1.0), (0, 2, 1.0), (1, 3, 1.0),
                                                    (2, 3, 1.0)]), 0, -1)
    assert dist.dtype == np.float64 and pred.dtype == np.int64
    assert dist.tolist() == [0.0, 1.0, 1.0, 2.0] and pred.tolist() == [-1, 0, 0, 1]


def test_early_stop_leaves_tentative_values():
    graph = weighted(4, [(0, 1, 5.0), (0, 2, 1.0), (2, 1, 1.0)])
    dist, pred = cw.dijkstra_weighted(*graph, 0, 2)
    assert dist.tolist() == [0.0, 5.0, 1.0, INF] and pred.tolist() == [-1, 0, 0, -1]
    dist, pred = cw.dijkstra_weighted(*graph, 0, -1)
    assert dist.tolist() == [0.0, 2.0, 1.0, INF] and pred.tolist() == [-1, 2, 0, -1]


def test_goal_equal_to_start_stops_before_relaxing():
    dist, pred = cw.dijkstra_weighted(*weighted(3, [(0, 1, 1.0), (1, 2, 1.0)]), 1, 1)
    assert dist.tolist() == [INF, 0.0, INF] and pred.tolist() == [-1, -1, -1]


def test_path_sums_accumulate_from_the_source():
    w = [0.1, 0.2, 0.3, 1e300, 1e308, 1e308]
    dist, pred = cw.dijkstra_weighted(*weighted(6, [(0, 1, w[0]), (1, 2, w[1]), (2, 3, w[2]),
                                                    (0, 4, w[4]), (4, 5, w[5])]), 0, -1)
    assert dist[3] == (0.1 + 0.2) + 0.3
    # 1e308 + 1e308 overflows to +inf, which never relaxes node 5.
    assert dist[5] == INF and pred[5] == -1


def test_zero_weights_repeats_and_self_loops():
    graph = weighted(4, [(0, 1, 0.0), (1, 0, -0.0), (1, 2, 3.0), (1, 2, 2.0), (2, 2, 0.5),
                         (2, 3, 0.0), (3, 1, 0.0)])
    dist, pred = cw.dijkstra_weighted(*graph, 0, -1)
    assert dist.tolist() == [0.0, 0.0, 2.0, 2.0] and pred.tolist() == [-1, 0, 1, 2]
    assert not np.signbit(dist).any()


@pytest.mark.parametrize("seed", range(6))
def test_dijkstra_matches_scipy_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 400))
    indptr, indices, weights = random_weighted(rng, n, int(rng.integers(1, 6)))
    start = int(rng.integers(0, n))
    dist, pred = cw.dijkstra_weighted(indptr, indices, weights, start, -1)
    sd, sp = csgraph.dijkstra(to_scipy(indptr, indices, weights), directed=True, indices=start,
                              return_predecessors=True)
    assert np.array_equal(dist, sd)
    assert pred.tolist() == np.where(sp < 0, -1, sp).tolist()


@pytest.mark.parametrize("seed", range(4))
def test_early_stop_keeps_everything_popped_before_the_goal(seed):
    rng = np.random.default_rng(20 + seed)
    indptr, indices, weights = random_weighted(rng, 300, 3)
    full_d, full_p = cw.dijkstra_weighted(indptr, indices, weights, 0, -1)
    goal = int(np.argsort(full_d)[len(full_d) // 3])
    dist, pred = cw.dijkstra_weighted(indptr, indices, weights, 0, goal)
    settled = full_d <= full_d[goal]
    assert np.array_equal(dist[settled], full_d[settled])
    assert np.array_equal(pred[settled], full_p[settled])
    assert np.all(dist[~settled] >= full_d[~settled])


# --- all_pairs_dijkstra -------------------------------------------------------------

def test_all_pairs_rows_are_single_source_runs():
    rng = np.random.default_rng(9)
    indptr, indices, weights = random_weighted(rng, 60, 3)
    out = cw.all_pairs_dijkstra(indptr, indices, weights)
    assert out.dtype == np.float64 and out.shape == (60, 60) and out.flags.c_contiguous
    for s in range(60):
        assert np.array_equal(out[s], cw.dijkstra_weighted(indptr, indices, weights, s, -1)[0])
    assert np.array_equal(out, csgraph.shortest_path(to_scipy(indptr, indices, weights),
                                                     method="D", directed=True))


def test_all_pairs_edge_cases():
    out = cw.all_pairs_dijkstra([0], np.array([], np.int64), np.array([]))
    assert out.shape == (0, 0) and out.dtype == np.float64
    out = cw.all_pairs_dijkstra([0, 0, 0, 0], np.array([], np.int64), np.array([]))
    assert out.tolist() == [[0.0, INF, INF], [INF, 0.0, INF], [INF, INF, 0.0]]


@pytest.mark.no_sanitizer
def test_all_pairs_result_too_large_is_a_memory_error():
    n = 1 << 24  # n * n float64 is 2**51 bytes
    with pytest.raises(MemoryError):
        cw.all_pairs_dijkstra(np.zeros(n + 1, np.int64), np.array([], np.int64), np.array([]))


# --- argument checks ----------------------------------------------------------------

GRAPH = weighted(3, [(0, 1, 1.0), (1, 2, 1.0)])


@pytest.mark.parametrize("weights,start,goal,message", [
    ([1.0], 0, -1, "weights must be a 1D array matching indices"),
    ([[1.0, 1.0]], 0, -1, "weights must be a 1D array matching indices"),
    (1.0, 0, -1, "weights must be a 1D array matching indices"),
    ([1.0, -1e-300], 9, -1, "weights must be finite and non-negative"),
    ([np.nan, 1.0], 0, -1, "weights must be finite and non-negative"),
    ([1.0, INF], 0, -1, "weights must be finite and non-negative"),
    ([-INF, 1.0], 0, -1, "weights must be finite and non-negative"),
    ([1.0, 1.0], 3, 7, "start must be a valid node id"),
    ([1.0, 1.0], -1, -1, "start must be a valid node id"),
    ([1.0, 1.0], 0, -2, "goal must be -1 or a valid node id"),
    ([1.0, 1.0], 0, 3, "goal must be -1 or a valid node id"),
])
def test_dijkstra_checks_in_order(weights, start, goal, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cw.dijkstra_weighted(GRAPH[0], GRAPH[1], weights, start, goal)
    if "weights" in message:
        with pytest.raises(ValueError, match=re.escape(message)):
            cw.all_pairs_dijkstra(GRAPH[0], GRAPH[1], weights)


def test_negative_zero_weight_and_empty_graph():
    assert cw.dijkstra_weighted(GRAPH[0], GRAPH[1], [-0.0, 1.0], 0, -1)[0].tolist() == [0.0, 0.0, 1.0]
    with pytest.raises(ValueError, match="start must be a valid node id"):
        cw.dijkstra_weighted([0], np.array([], np.int64), np.array([]), 0, -1)


def test_graph_checked_before_weights():
    with pytest.raises(ValueError, match="indices contain"):
        cw.dijkstra_weighted([0, 1], [4], [np.nan, 1.0], 0, -1)


# --- interpreter lock and concurrent writers ----------------------------------------

@pytest.fixture(scope="module")
def lock_graphs():
    """A random graph of 200 000 nodes with up to eight out-edges each, whose
    traversals jump all over memory and so cost far more than the checks
    that read the arrays in order; its forward edges (u < v), a DAG; and a
    graph of 1550 nodes for the all-pairs search."""
    rng = np.random.default_rng(4)
    indptr, indices, weights = random_weighted(rng, 200_000, 8)
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    forward = indices > rows
    dag_ptr = np.zeros_like(indptr)
    np.cumsum(np.bincount(rows[forward], minlength=len(indptr) - 1), out=dag_ptr[1:])
    return dict(graph=(indptr, indices), weighted=(indptr, indices, weights),
                dag=(dag_ptr, indices[forward]), small=random_weighted(rng, 1550, 8))


# name -> (arguments from the fixture's graphs, calls back to back)
LOCK_ROWS = {
    "bfs_order": (lambda g: (*g["graph"], 0), 40),
    "connected_components": (lambda g: g["graph"], 26),
    "topological_order": (lambda g: g["dag"], 10),
    "dijkstra_weighted": (lambda g: (*g["weighted"], 0, -1), 4),
    "all_pairs_dijkstra": (lambda g: g["small"], 1),
    "multi_source_bfs_distances": (lambda g: (*g["graph"], np.array([0, 5, 1000])), 36),
    "strongly_connected_components": (lambda g: g["graph"], 11),
}


@pytest.mark.parametrize("name", LOCK_ROWS)
def test_interpreter_lock_released_during_the_searches(name, lock_graphs):
    args, times = LOCK_ROWS[name]
    work = back_to_back(getattr(cw, name), args(lock_graphs), times)
    elapsed, share = lockout_share(work)
    assert share < 0.5, (elapsed, share)


def test_graph_rewritten_during_traversals():
    """Another thread rewrites entries of indptr, indices and weights while the
    traversals run without the interpreter lock (it can only write then, or
    between calls): each call returns or raises one of the graph's
    ValueErrors, and never reads outside the arrays. Once the writer has
    stopped on the valid entries, every call gives the bits of its call
    before."""
    rng = np.random.default_rng(11)
    n = 20_000
    indptr, indices, weights = random_weighted(rng, n, 10)
    good_ptr, good, good_w = indptr.copy(), indices.copy(), weights.copy()
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for j in range(0, len(good), 97):
                indices[j] = (-7, n, 1 << 40)[j % 3]
                indices[j] = good[j]
            for j in range(1, n, 13):
                indptr[j] = (1 << 50, -1)[j % 2]
                indptr[j] = good_ptr[j]
                weights[j] = (-1.0, np.nan)[j % 2]
                weights[j] = good_w[j]

    calls = [
        lambda: cw.bfs_order(indptr, indices, 0),
        lambda: cw.connected_components(indptr, indices),
        lambda: cw.topological_order(indptr, indices),
        lambda: cw.multi_source_bfs_distances(indptr, indices, [0, 5]),
        lambda: cw.strongly_connected_components(indptr, indices),
        lambda: cw.dijkstra_weighted(indptr, indices, weights, 0, -1),
    ]
    messages = {
        "indptr must start at zero and end at len(indices)",
        "indptr must be non-decreasing and non-negative",
        "indices contain a node outside the graph",
        "graph contains a directed cycle",
        "weights must be finite and non-negative",
    }
    def outcome(call):  # the result, or the message of the graph's ValueError
        try:
            return call()
        except ValueError as exc:
            return str(exc)

    before = [outcome(call) for call in calls]
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(10):
            for call in calls:
                try:
                    call()
                except ValueError as exc:
                    assert str(exc) in messages
    finally:
        stop.set()
        thread.join()
    for arr, good_arr in ((indptr, good_ptr), (indices, good), (weights, good_w)):
        np.testing.assert_array_equal(arr, good_arr)
    for call, want in zip(calls, before):
        same_bits(outcome(call), want)
