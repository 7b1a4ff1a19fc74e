"""_csr_walks: registration, the shared graph checks and the unweighted
traversals (breadth-first order, weak and strong components, topological
order, multi-source hop distances)."""
import re

import networkx as nx
import numpy as np
import pytest
from scipy.sparse import csgraph, csr_matrix

import _csr_walks as cw
from cpp_check import needs_compiler, run_check_program

REGISTERED = ["bfs_order", "connected_components", "topological_order", "dijkstra_weighted",
              "all_pairs_dijkstra", "multi_source_bfs_distances", "strongly_connected_components"]


# --- helpers and references ---------------------------------------------------------

def csr(n, edges):
    """indptr, indices of edges given as (u, v) pairs, rows in the given order."""
    indptr = np.zeros(n + 1, np.int64)
    rows = [[] for _ in range(n)]
    for u, v in edges:
        rows[u].append(v)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    return indptr, np.array([v for r in rows for v in r], np.int64)


def random_graph(rng, n, m, sorted_unique=False):
    """A random directed graph; with sorted_unique, rows are sorted without
    repeated edges (the form SciPy reads the same way)."""
    src = rng.integers(0, n, m) if n else np.zeros(0, np.int64)
    dst = rng.integers(0, n, m) if n else np.zeros(0, np.int64)
    if sorted_unique:
        pairs = np.unique(np.stack([src, dst], axis=1), axis=0) if m else np.zeros((0, 2), np.int64)
        src, dst = pairs[:, 0], pairs[:, 1]
    else:
        order = np.argsort(src, kind="stable")
        src, dst = src[order], dst[order]
    indptr = np.zeros(n + 1, np.int64)
    np.add.at(indptr, src + 1, 1)
    return np.cumsum(indptr), dst.astype(np.int64)


def to_scipy(indptr, indices, data=None):
    n = len(indptr) - 1
    data = np.ones(len(indices)) if data is None else data
    return csr_matrix((data, indices, indptr), shape=(n, n))


def kosaraju(indptr, indices):
    """The two passes literally: first pass with frames and predecessor lists
    in scan order, second pass in reverse finish order, labelled when pushed."""
    indptr, indices = indptr.tolist(), indices.tolist()
    n = len(indptr) - 1
    preds, visited, finish = [[] for _ in range(n)], [False] * n, []
    for r in range(n):
        if visited[r]:
            continue
        visited[r] = True
        stack = [[r, indptr[r]]]
        while stack:
            u, k = stack[-1]
            if k < indptr[u + 1]:
                v = indices[k]
                stack[-1][1] = k + 1
                preds[v].append(u)
                if not visited[v]:
                    visited[v] = True
                    stack.append([v, indptr[v]])
            else:
                finish.append(u)
                stack.pop()
    label, c = [-1] * n, 0
    for x in reversed(finish):
        if label[x] != -1:
            continue
        label[x] = c
        stack = [x]
        while stack:
            y = stack.pop()
            for w in preds[y]:
                if label[w] == -1:
                    label[w] = c
                    stack.append(w)
        c += 1
    return label


def union_find(indptr, indices):
    """The union sequence of connected_components, step by step."""
    n = len(indptr) - 1
    parent, rank = list(range(n)), [0] * n

    def find(x):
        r = x
        while parent[r] != r:
            r = parent[r]
        while parent[x] != r:
            parent[x], x = r, parent[x]
        return r

    for u in range(n):
        for k in range(indptr[u], indptr[u + 1]):
            ru = find(u)
            rv = find(int(indices[k]))
            if ru != rv:
                if rank[ru] < rank[rv]:
                    parent[ru] = rv
                else:
                    parent[rv] = ru
                    if rank[ru] == rank[rv]:
                        rank[ru] += 1
    return [find(i) for i in range(n)]


def canonical(labels):
    """Labels renumbered by first appearance: equal exactly for equal partitions."""
    first = {}
    return [first.setdefault(int(x), len(first)) for x in labels]


def graph_of(indptr, indices):
    G = nx.DiGraph()
    G.add_nodes_from(range(len(indptr) - 1))
    for u in range(len(indptr) - 1):
        G.add_edges_from((u, int(v)) for v in indices[indptr[u]:indptr[u + 1]])
    return G


# --- registration -------------------------------------------------------------------

def test_functions_in_registration_order():
    assert [name for name in vars(cw) if not name.startswith("_")] == REGISTERED
    assert cw.__doc__ and "\n" not in cw.__doc__.strip()


def test_keywords_and_positional_only():
    ip, ix = csr(3, [(0, 1), (1, 2)])
    w = np.ones(2)
    assert cw.bfs_order(indptr=ip, indices=ix, start=0).tolist() == [0, 1, 2]
    assert cw.connected_components(indptr=ip, indices=ix).tolist() == [0, 0, 0]
    assert cw.topological_order(indptr=ip, indices=ix).tolist() == [0, 1, 2]
    assert cw.multi_source_bfs_distances(indptr=ip, indices=ix, starts=[1]).tolist() == [-1, 0, 1]
    assert cw.strongly_connected_components(indptr=ip, indices=ix).tolist() == [0, 1, 2]
    dist, pred = cw.dijkstra_weighted(indptr=ip, indices=ix, weights=w, start=0, goal=-1)
    assert dist.tolist() == [0.0, 1.0, 2.0] and pred.tolist() == [-1, 0, 1]
    with pytest.raises(TypeError):
        cw.dijkstra_weighted(ip, ix, w, 0)  # goal has no default
    with pytest.raises(TypeError):
        cw.all_pairs_dijkstra(indptr=ip, indices=ix, weights=w)
    assert cw.all_pairs_dijkstra(ip, ix, w).shape == (3, 3)


@pytest.mark.parametrize("name", ["bfs_order", "dijkstra_weighted"])
@pytest.mark.parametrize("node", [1.0, 2.5, "0", None, 1 << 63])
def test_node_ids_must_be_64_bit_integers(name, node):
    ip, ix = csr(3, [(0, 1), (1, 2)])
    args = (ip, ix, node) if name == "bfs_order" else (ip, ix, np.ones(2), node, -1)
    with pytest.raises(TypeError):
        getattr(cw, name)(*args)


def test_integral_node_ids_accepted():
    ip, ix = csr(3, [(0, 1), (1, 2)])
    assert cw.bfs_order(ip, ix, np.int8(1)).tolist() == [1, 2]
    assert cw.dijkstra_weighted(ip, ix, [1.0, 1.0], np.uint16(0), np.int64(2))[0].tolist() == [0, 1, 2]


# --- graph checks -------------------------------------------------------------------

def call_with(name, indptr, indices):
    """Each function on the given graph arrays, its other arguments valid for
    any graph that passes the checks."""
    return {
        "bfs_order": lambda: cw.bfs_order(indptr, indices, 0),
        "connected_components": lambda: cw.connected_components(indptr, indices),
        "topological_order": lambda: cw.topological_order(indptr, indices),
        "dijkstra_weighted": lambda: cw.dijkstra_weighted(indptr, indices, np.ones(3), 0, -1),
        "all_pairs_dijkstra": lambda: cw.all_pairs_dijkstra(indptr, indices, np.ones(3)),
        "multi_source_bfs_distances": lambda: cw.multi_source_bfs_distances(indptr, indices, [0]),
        "strongly_connected_components": lambda: cw.strongly_connected_components(indptr, indices),
    }[name]


@pytest.mark.parametrize("name", REGISTERED)
@pytest.mark.parametrize("indptr,indices,message", [
    (np.zeros((2, 2)), np.zeros((2, 2)), "indptr must be a non-empty 1D array"),
    ([], [0, 1], "indptr must be a non-empty 1D array"),
    (5, [0], "indptr must be a non-empty 1D array"),
    ([0, 1, 3], [[0, 1, 2]], "indices must be a 1D array"),
    ([0, 1, 3], 1, "indices must be a 1D array"),
    ([1, 1], [0], "indptr must start at zero and end at len(indices)"),
    ([0, 2, 2], [0, 0, 0], "indptr must start at zero and end at len(indices)"),
    ([0, 2, 1, 2], [0, 9], "indptr must be non-decreasing and non-negative"),
    ([0, -1, 3], [0, 1, 2], "indptr must be non-decreasing and non-negative"),
    ([0, 1, 2, 3], [0, 3, 1], "indices contain a node outside the graph"),
    ([0, 1, 2, 3], [0, -1, 1], "indices contain a node outside the graph"),
])
def test_graph_checks_in_order(name, indptr, indices, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call_with(name, indptr, indices)()


@pytest.mark.parametrize("name", REGISTERED)
def test_unconvertible_graph_arrays_refused_by_the_binding(name):
    with pytest.raises(TypeError):
        call_with(name, ["a", "b"], [0])()


def test_float_arrays_are_truncated():
    ip = np.array([0.0, 1.9, 2.2, 2.0])
    ix = np.array([1.7, 2.9])
    assert cw.bfs_order(ip, ix, 0).tolist() == [0, 1, 2]
    assert cw.multi_source_bfs_distances([0, 1, 1], [1], np.array([0.9])).tolist() == [0, 1]


def test_empty_graph():
    ip, ix = np.array([0]), np.array([], np.int64)
    for fn in (cw.connected_components, cw.topological_order, cw.strongly_connected_components):
        out = fn(ip, ix)
        assert out.dtype == np.int64 and out.shape == (0,)
    out = cw.multi_source_bfs_distances(ip, ix, np.array([], np.int64))
    assert out.dtype == np.int64 and out.shape == (0,)
    for start in (0, -1, 5):
        with pytest.raises(ValueError, match="start must be a valid node id"):
            cw.bfs_order(ip, ix, start)


def test_misaligned_graph_arrays_are_copied():
    rng = np.random.default_rng(3)
    ip, ix = random_graph(rng, 40, 120)

    def shifted(a):
        raw = np.zeros(a.nbytes + 8, np.uint8)
        out = raw[1:1 + a.nbytes].view(np.int64)
        out[...] = a
        assert not out.flags.aligned
        return out

    sip, six = shifted(ip), shifted(ix)
    assert np.array_equal(cw.bfs_order(sip, six, 0), cw.bfs_order(ip, ix, 0))
    assert np.array_equal(cw.strongly_connected_components(sip, six),
                          cw.strongly_connected_components(ip, ix))
    assert np.array_equal(cw.multi_source_bfs_distances(ip, ix, shifted(np.array([3, 1]))),
                          cw.multi_source_bfs_distances(ip, ix, [3, 1]))


# --- bfs_order ----------------------------------------------------------------------

@pytest.mark.parametrize("edges,start,expected", [
    ([(0, 1), (0, 2), (1, 2)], 0, [0, 1, 2]),
    ([(0, 2), (0, 1), (1, 2)], 0, [0, 2, 1]),
    ([(0, 1), (0, 2), (1, 2)], 2, [2]),
    ([(0, 1), (1, 0), (1, 1), (1, 0)], 1, [1, 0]),
])
def test_bfs_order_follows_stored_rows(edges, start, expected):
    out = cw.bfs_order(*csr(3, edges), start)
    assert out.dtype == np.int64 and out.tolist() == expected


@pytest.mark.parametrize("start", [-1, 3, 1 << 40])
def test_bfs_order_start_checked(start):
    with pytest.raises(ValueError, match="start must be a valid node id"):
        cw.bfs_order(*csr(3, [(0, 1)]), start)


@pytest.mark.parametrize("seed", range(8))
def test_bfs_order_matches_scipy(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    ip, ix = random_graph(rng, n, int(rng.integers(0, 4 * n)), sorted_unique=True)
    start = int(rng.integers(0, n))
    expected = csgraph.breadth_first_order(to_scipy(ip, ix), start, directed=True,
                                           return_predecessors=False)
    assert cw.bfs_order(ip, ix, start).tolist() == expected.tolist()


# --- connected_components -----------------------------------------------------------

@pytest.mark.parametrize("n,edges,expected", [
    (2, [(0, 1)], [0, 0]),
    (3, [(1, 0), (2, 0)], [1, 1, 1]),
    (4, [], [0, 1, 2, 3]),
    (5, [(3, 4), (4, 3), (1, 1), (2, 0)], [2, 1, 2, 3, 3]),
])
def test_connected_components_labels_are_root_ids(n, edges, expected):
    out = cw.connected_components(*csr(n, edges))
    assert out.dtype == np.int64 and out.tolist() == expected


@pytest.mark.parametrize("seed", range(10))
def test_connected_components_union_sequence_and_partition(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 120))
    ip, ix = random_graph(rng, n, int(rng.integers(0, 2 * n)))
    out = cw.connected_components(ip, ix)
    assert out.tolist() == union_find(ip, ix)
    su_ip, su_ix = random_graph(rng, n, int(rng.integers(0, 2 * n)), sorted_unique=True)
    _, weak = csgraph.connected_components(to_scipy(su_ip, su_ix), directed=True, connection="weak")
    assert canonical(cw.connected_components(su_ip, su_ix)) == canonical(weak)


# --- topological_order --------------------------------------------------------------

@pytest.mark.parametrize("n,edges,expected", [
    (3, [(2, 0), (1, 0)], [1, 2, 0]),
    (4, [(3, 1), (3, 1), (0, 2), (2, 1)], [0, 2, 3, 1]),
    (3, [], [0, 1, 2]),
])
def test_topological_order_smallest_ready_first(n, edges, expected):
    out = cw.topological_order(*csr(n, edges))
    assert out.dtype == np.int64 and out.tolist() == expected


@pytest.mark.parametrize("n,edges", [
    (1, [(0, 0)]), (2, [(0, 1), (1, 0)]), (4, [(0, 1), (1, 2), (2, 3), (3, 1)]),
])
def test_topological_order_refuses_cycles(n, edges):
    with pytest.raises(ValueError, match="graph contains a directed cycle"):
        cw.topological_order(*csr(n, edges))


@pytest.mark.parametrize("seed", range(10))
def test_topological_order_matches_networkx(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 80))
    rank = rng.permutation(n)
    edges = [(int(u), int(v)) for u, v in rng.integers(0, n, (3 * n, 2)) if rank[u] < rank[v]]
    rng.shuffle(edges)
    edges.sort(key=lambda e: e[0])
    ip, ix = csr(n, edges)
    expected = list(nx.lexicographical_topological_sort(graph_of(ip, ix)))
    assert cw.topological_order(ip, ix).tolist() == expected


# --- multi_source_bfs_distances -----------------------------------------------------

def test_multi_source_hops():
    ip, ix = csr(5, [(0, 1), (1, 2), (2, 3), (4, 3)])
    assert cw.multi_source_bfs_distances(ip, ix, [0]).tolist() == [0, 1, 2, 3, -1]
    assert cw.multi_source_bfs_distances(ip, ix, [2, 2]).tolist() == \
        cw.multi_source_bfs_distances(ip, ix, [2]).tolist() == [-1, -1, 0, 1, -1]
    assert cw.multi_source_bfs_distances(ip, ix, [4, 0, 4]).tolist() == [0, 1, 2, 1, 0]
    assert cw.multi_source_bfs_distances(ip, ix, np.array([], np.int64)).tolist() == [-1] * 5


@pytest.mark.parametrize("starts,message", [
    ([0, 5], "starts contains an invalid node id"),
    ([-1], "starts contains an invalid node id"),
    ([[0, 1]], "starts must be a 1D array"),
    (3, "starts must be a 1D array"),
])
def test_multi_source_starts_checked(starts, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cw.multi_source_bfs_distances(*csr(5, [(0, 1)]), starts)


def test_multi_source_graph_checked_before_starts():
    with pytest.raises(ValueError, match="indices contain"):
        cw.multi_source_bfs_distances([0, 1], [1], [[7]])


@pytest.mark.parametrize("seed", range(8))
def test_multi_source_matches_scipy_unweighted_hops(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    ip, ix = random_graph(rng, n, int(rng.integers(0, 3 * n)), sorted_unique=True)
    starts = rng.integers(0, n, int(rng.integers(1, 5)))
    hops = csgraph.dijkstra(to_scipy(ip, ix), directed=True, indices=starts, unweighted=True,
                            min_only=True)
    expected = np.where(np.isinf(hops), -1, hops).astype(np.int64)
    assert cw.multi_source_bfs_distances(ip, ix, starts).tolist() == expected.tolist()


# --- strongly_connected_components --------------------------------------------------

@pytest.mark.parametrize("n,edges,expected", [
    (7, [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 3), (5, 6)], [2, 2, 2, 3, 3, 0, 1]),
    (3, [(0, 1), (1, 2), (2, 0)], [0, 0, 0]),
    (2, [(0, 1)], [0, 1]),
    (2, [(1, 0)], [1, 0]),
    (3, [(1, 1), (1, 1)], [2, 1, 0]),
])
def test_strongly_connected_labels(n, edges, expected):
    out = cw.strongly_connected_components(*csr(n, edges))
    assert out.dtype == np.int64 and out.tolist() == expected


@pytest.mark.parametrize("seed", range(30))
def test_strongly_connected_matches_the_two_passes(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 60))
    ip, ix = random_graph(rng, n, int(rng.integers(0, [n, 2 * n, 4 * n][seed % 3] + 1)))
    out = cw.strongly_connected_components(ip, ix)
    assert out.tolist() == kosaraju(ip, ix)
    # Edges between components run from smaller to larger labels.
    src = np.repeat(np.arange(n), np.diff(ip))
    across = out[src] != out[ix]
    assert np.all(out[src][across] < out[ix][across])


@pytest.mark.parametrize("seed", range(4))
def test_strongly_connected_partition_matches_scipy(seed):
    rng = np.random.default_rng(50 + seed)
    n = 2000
    ip, ix = random_graph(rng, n, int(1.2 * n), sorted_unique=True)
    _, strong = csgraph.connected_components(to_scipy(ip, ix), directed=True, connection="strong")
    out = cw.strongly_connected_components(ip, ix)
    assert canonical(out) == canonical(strong)
    assert sorted(set(out.tolist())) == list(range(out.max() + 1))


def test_long_paths_do_not_recurse():
    n = 300_000
    ip = np.arange(n + 1, dtype=np.int64)
    ix = (np.arange(n, dtype=np.int64) + 1) % n  # one cycle through every node
    assert np.all(cw.strongly_connected_components(ip, ix) == 0)
    ip_path, ix_path = ip.copy(), ix.copy()
    ip_path[-1] = n - 1  # drop the closing edge: a path
    labels = cw.strongly_connected_components(ip_path, ix_path[:-1])
    assert labels.tolist() == list(range(n))
    assert cw.bfs_order(ip_path, ix_path[:-1], 0).tolist() == list(range(n))


@needs_compiler
def test_compact_copy_and_in_place_search_agree(tmp_path):
    # Graphs whose ids fit 32 bits are searched on a compact copy; the others
    # in place. Both forms are built here on small graphs.
    run_check_program("urdf_planning/scc_rows_check.cpp", tmp_path, "-O2")
