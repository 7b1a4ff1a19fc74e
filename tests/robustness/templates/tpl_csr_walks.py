import numpy as np

MODULE = "_csr_walks"
WRITES = {}
# all_pairs_dijkstra is positional only: arguments by index.
INDEX_ARRAYS = {
    "bfs_order": {"indptr", "indices"},
    "connected_components": {"indptr", "indices"},
    "topological_order": {"indptr", "indices"},
    "dijkstra_weighted": {"indptr", "indices"},
    "all_pairs_dijkstra": {0, 1},
    "multi_source_bfs_distances": {"indptr", "indices", "starts"},
    "strongly_connected_components": {"indptr", "indices"},
}


def _graph(n, per_row, seed, acyclic=False):
    """Random directed graph: rows unsorted, repeated edges and self-loops
    allowed (none when acyclic: edges then run to larger ids only)."""
    rng = np.random.default_rng(seed)
    rows = []
    for u in range(n):
        targets = rng.integers(u + 1 if acyclic else 0, n, per_row) if (not acyclic or u + 1 < n) else []
        rows.append([int(v) for v in targets])
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum([len(r) for r in rows], out=indptr[1:])
    indices = np.array([v for r in rows for v in r], dtype=np.int64)
    weights = rng.uniform(0.1, 1.0, len(indices))
    return indptr, indices, weights


def _calls(n, per_row, pairs_n):
    indptr, indices, weights = _graph(n, per_row, 0)
    dag_ptr, dag_idx, _ = _graph(n, per_row, 1, acyclic=True)
    small_ptr, small_idx, small_w = _graph(pairs_n, per_row, 2)
    starts = np.array([0, 3, n - 1, 3], dtype=np.int64)
    return {
        "bfs_order": ((indptr, indices, 0), {}),
        "connected_components": ((indptr, indices), {}),
        "topological_order": ((dag_ptr, dag_idx), {}),
        "dijkstra_weighted": ((indptr, indices, weights, 0, -1), {}),
        "all_pairs_dijkstra": ((small_ptr, small_idx, small_w), {}),
        "multi_source_bfs_distances": ((indptr, indices, starts), {}),
        "strongly_connected_components": ((indptr, indices), {}),
    }


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    return _calls(8, 2, 6)


def race_templates():
    """Graphs large enough that a concurrent writer meets the traversals."""
    return _calls(4000, 6, 120)
