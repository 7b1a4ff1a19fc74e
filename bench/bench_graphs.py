"""Grid A* against networkx, CSR graph traversals and shortest paths against
scipy.sparse.csgraph."""
import math

import numpy as np

from harness import Case


def random_csr(n, per_row, seed):
    """A directed graph with about per_row out-edges per node: sorted rows, no
    repeated edges, weights uniform in [0.1, 1)."""
    rng = np.random.default_rng(seed)
    targets = np.sort(rng.integers(0, n, (n, per_row)), axis=1)
    keep = np.ones(targets.shape, dtype=bool)
    keep[:, 1:] = targets[:, 1:] != targets[:, :-1]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(keep.sum(axis=1), out=indptr[1:])
    indices = targets[keep].astype(np.int64)
    weights = rng.uniform(0.1, 1.0, len(indices))
    return indptr, indices, weights


def blocked_grid(size, share, seed):
    """A size x size grid with about `share` of its cells blocked whose opposite
    corners are joined by an 8-connected path."""
    import _lattice_search as ls

    rng = np.random.default_rng(seed)
    while True:
        grid = (rng.random((size, size)) < share).astype(np.int32)
        grid[0, 0] = grid[-1, -1] = 0
        if ls.astar(grid, (0, 0), (size - 1, size - 1), True)[0] is not None:
            return grid


def grid_graph(grid):
    """The free cells of grid as a networkx graph: unit orthogonal edges and
    sqrt(2) diagonal edges where both orthogonal cells are free."""
    import networkx as nx

    rows, cols = grid.shape
    free = grid == 0
    G = nx.Graph()
    G.add_nodes_from((r, c) for r, c in zip(*np.nonzero(free)))
    for r, c in G.nodes:
        for dr, dc in ((1, 0), (0, 1)):
            if r + dr < rows and c + dc < cols and free[r + dr, c + dc]:
                G.add_edge((r, c), (r + dr, c + dc), weight=1.0)
        for dc in (-1, 1):
            nr, nc = r + 1, c + dc
            if nr < rows and 0 <= nc < cols and free[nr, nc] and free[nr, c] and free[r, nc]:
                G.add_edge((r, c), (nr, nc), weight=math.sqrt(2.0))
    return G


def octile(a, b):
    dr, dc = abs(a[0] - b[0]), abs(a[1] - b[1])
    return min(dr, dc) * (math.sqrt(2.0) - 1.0) + max(dr, dc)


def cases():
    import _csr_walks as cw
    import _lattice_search as ls
    import networkx as nx
    from scipy.sparse import csr_matrix
    from scipy.sparse import csgraph

    grid = blocked_grid(512, 0.3, 0)
    G_grid = grid_graph(grid)
    corner = (511, 511)

    n = 200_000
    indptr, indices, weights = random_csr(n, 10, 1)
    G = csr_matrix((weights, indices, indptr), shape=(n, n))
    small_ptr, small_idx, small_w = random_csr(1000, 10, 2)
    G_small = csr_matrix((small_w, small_idx, small_ptr), shape=(1000, 1000))
    size = f"n={n} nnz={len(indices)}"

    return [
        Case("astar(grid, corner, corner, True)", "512x512 30% blocked",
             lambda: ls.astar(grid, (0, 0), corner, True),
             {"networkx astar_path": lambda: nx.astar_path(G_grid, (0, 0), corner, octile, "weight")}),
        Case("bfs_order(indptr, indices, 0)", size, lambda: cw.bfs_order(indptr, indices, 0),
             {"scipy breadth_first_order": lambda: csgraph.breadth_first_order(
                 G, 0, directed=True, return_predecessors=False)}),
        Case("connected_components(indptr, indices)", size,
             lambda: cw.connected_components(indptr, indices),
             {"scipy connected_components weak": lambda: csgraph.connected_components(
                 G, directed=True, connection="weak")}),
        Case("dijkstra_weighted(..., 0, -1)", size,
             lambda: cw.dijkstra_weighted(indptr, indices, weights, 0, -1),
             {"scipy dijkstra(indices=0, pred)": lambda: csgraph.dijkstra(
                 G, directed=True, indices=0, return_predecessors=True)}),
        Case("strongly_connected_components", size,
             lambda: cw.strongly_connected_components(indptr, indices),
             {"scipy connected_components strong": lambda: csgraph.connected_components(
                 G, directed=True, connection="strong")}),
        Case("all_pairs_dijkstra(indptr, indices, w)", f"n=1000 nnz={len(small_idx)}",
             lambda: cw.all_pairs_dijkstra(small_ptr, small_idx, small_w),
             {"scipy shortest_path": lambda: csgraph.shortest_path(G_small, directed=True)}),
    ]
