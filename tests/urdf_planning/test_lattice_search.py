"""_lattice_search.astar: grid A* with 4 or 8 neighbours, its tie order, its
argument checks and its interpreter-lock release."""
import math
import re

import networkx as nx
import numpy as np
import pytest

import _lattice_search as ls
from lock_probe import back_to_back, lockout_share

SQRT2 = math.sqrt(2.0)
INF = float("inf")


# --- reference ----------------------------------------------------------------------

class SpecHeap:
    """Binary heap of (f, g, cell) ordered by f alone, with the push and pop
    that decide the order among equal f."""

    def __init__(self):
        self.a = []

    def push(self, e):
        self.a.append(e)
        self._sift_up(len(self.a) - 1, e)

    def _sift_up(self, hole, e):
        a = self.a
        while hole > 0 and a[(hole - 1) // 2][0] > e[0]:
            a[hole] = a[(hole - 1) // 2]
            hole = (hole - 1) // 2
        a[hole] = e

    def pop(self):
        a = self.a
        top = a[0]
        last = a.pop()
        n = len(a)
        if n == 0:
            return top
        hole = 0
        while 2 * hole + 2 < n:
            child = 2 * hole + 2
            if a[child][0] > a[child - 1][0]:
                child -= 1
            a[hole] = a[child]
            hole = child
        if 2 * hole + 2 == n:
            a[hole] = a[2 * hole + 1]
            hole = 2 * hole + 1
        self._sift_up(hole, last)
        return top


STEPS = [(-1, 0, 1.0), (1, 0, 1.0), (0, -1, 1.0), (0, 1, 1.0),
         (-1, -1, SQRT2), (-1, 1, SQRT2), (1, -1, SQRT2), (1, 1, SQRT2)]


def ref_astar(grid, start, goal, diagonal):
    """The search step by step in Python floats: path and cost."""
    rows, cols = grid.shape
    free = grid == 0
    g = {start[0] * cols + start[1]: 0.0}
    pred = {start[0] * cols + start[1]: -1}

    def h(r, c):
        dr, dc = abs(goal[0] - r), abs(goal[1] - c)
        if diagonal:
            return min(dc, dr) * (SQRT2 - 1.0) + max(dc, dr)
        return float(dr + dc)

    heap = SpecHeap()
    heap.push((h(*start), 0.0, start[0] * cols + start[1]))
    target = goal[0] * cols + goal[1]
    while heap.a:
        _, g_u, u = heap.pop()
        if g_u > g[u]:
            continue
        if u == target:
            path = []
            while u != -1:
                path.append((u // cols, u % cols))
                u = pred[u]
            return path[::-1], g_u
        r, c = divmod(u, cols)
        for dr, dc, cost in STEPS[:8 if diagonal else 4]:
            nr, nc = r + dr, c + dc
            if not (0 <= nr < rows and 0 <= nc < cols) or not free[nr, nc]:
                continue
            if dr and dc and not (free[nr, c] and free[r, nc]):
                continue
            new_g = cost + g_u
            v = nr * cols + nc
            if g.get(v, INF) > new_g:
                g[v] = new_g
                pred[v] = u
                heap.push((h(nr, nc) + new_g, new_g, v))
    return None, INF


def grid_graph(grid, diagonal):
    """Free cells with unit orthogonal edges and, with diagonals, sqrt(2)
    edges where both orthogonal cells are free."""
    rows, cols = grid.shape
    free = grid == 0
    G = nx.grid_2d_graph(rows, cols)
    G.remove_nodes_from([(r, c) for r in range(rows) for c in range(cols) if not free[r, c]])
    nx.set_edge_attributes(G, 1.0, "weight")
    if diagonal:
        for r in range(rows - 1):
            for c in range(cols):
                for dc in (-1, 1):
                    nc = c + dc
                    if 0 <= nc < cols and free[r, c] and free[r + 1, nc] and free[r + 1, c] and free[r, nc]:
                        G.add_edge((r, c), (r + 1, nc), weight=SQRT2)
    return G


def assert_valid_path(grid, path, start, goal, diagonal):
    assert path[0] == start and path[-1] == goal
    for (r0, c0), (r1, c1) in zip(path, path[1:]):
        dr, dc = r1 - r0, c1 - c0
        assert grid[r1, c1] == 0
        assert max(abs(dr), abs(dc)) == 1
        if dr and dc:
            assert diagonal and grid[r1, c0] == 0 and grid[r0, c1] == 0


def random_grid(rng, rows, cols, share):
    grid = (rng.random((rows, cols)) < share).astype(np.int32)
    grid[grid == 1] = rng.choice([1, -3, 7], size=int(grid.sum()))
    return grid


# --- results ------------------------------------------------------------------------

@pytest.mark.parametrize("shape,start,goal,diagonal,path,cost", [
    ((4, 4), (0, 0), (3, 3), False,
     [(0, 0), (1, 0), (2, 0), (3, 0), (3, 1), (3, 2), (3, 3)], 6.0),
    ((5, 5), (0, 0), (4, 2), True, [(0, 0), (1, 0), (2, 0), (3, 1), (4, 2)], 2.0 + 2 * SQRT2),
    ((3, 3), (0, 0), (2, 2), True, [(0, 0), (1, 1), (2, 2)], 2.8284271247461903),
    ((3, 3), (0, 0), (2, 2), False, [(0, 0), (1, 0), (2, 0), (2, 1), (2, 2)], 4.0),
    ((1, 1), (0, 0), (0, 0), True, [(0, 0)], 0.0),
    ((6, 9), (4, 7), (4, 7), False, [(4, 7)], 0.0),
])
def test_free_grid_paths_follow_the_step_and_heap_order(shape, start, goal, diagonal, path, cost):
    got_path, got_cost = ls.astar(np.zeros(shape, np.int32), start, goal, diagonal)
    assert got_path == path
    assert got_cost == cost and type(got_cost) is float
    assert all(type(r) is int and type(c) is int for r, c in got_path)


def test_costs_accumulate_step_by_step():
    path, cost = ls.astar(np.zeros((8, 8), np.int32), (0, 0), (7, 7), True)
    assert path == [(i, i) for i in range(8)]
    assert cost == 9.899494936611667
    assert cost != 7 * SQRT2


@pytest.mark.parametrize("seed", range(40))
def test_matches_the_stepwise_reference_exactly(seed):
    rng = np.random.default_rng(seed)
    rows, cols = int(rng.integers(1, 14)), int(rng.integers(1, 14))
    grid = random_grid(rng, rows, cols, [0.0, 0.1, 0.3][seed % 3])
    free = np.argwhere(grid == 0)
    if len(free) == 0:
        return
    start, goal = (tuple(int(x) for x in free[i]) for i in rng.integers(0, len(free), 2))
    for diagonal in (False, True):
        assert ls.astar(grid, start, goal, diagonal) == ref_astar(grid, start, goal, diagonal)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("diagonal", [False, True])
def test_lengths_match_networkx(seed, diagonal):
    rng = np.random.default_rng(100 + seed)
    grid = random_grid(rng, 30, 24, 0.3)
    free = [tuple(int(x) for x in p) for p in np.argwhere(grid == 0)]
    start, goal = free[0], free[-1]
    path, cost = ls.astar(grid, start, goal, diagonal)
    G = grid_graph(grid, diagonal)
    if not nx.has_path(G, start, goal):
        assert path is None and cost == INF
        return
    expected = nx.astar_path_length(G, start, goal, weight="weight")
    assert abs(cost - expected) <= 1e-12 * max(1.0, expected)
    assert_valid_path(grid, path, start, goal, diagonal)
    steps = [math.dist(a, b) for a, b in zip(path, path[1:])]
    assert abs(sum(steps) - cost) <= 1e-9


def test_diagonal_never_cuts_a_corner():
    # The diagonal (0,0)->(1,1) passes between (0,1) and (1,0).
    one_blocked = np.array([[0, 5], [0, 0]], np.int32)
    assert ls.astar(one_blocked, (0, 0), (1, 1), True) == ([(0, 0), (1, 0), (1, 1)], 2.0)
    both_blocked = np.array([[0, 1], [-1, 0]], np.int32)
    assert ls.astar(both_blocked, (0, 0), (1, 1), True) == (None, INF)


def test_enclosed_goal_has_no_path():
    grid = np.zeros((7, 7), np.int32)
    grid[2:5, 2:5] = 1
    grid[3, 3] = 0
    path, cost = ls.astar(grid, (0, 0), (3, 3), True)
    assert path is None and cost == INF and type(cost) is float


def test_any_nonzero_cell_blocks_and_casts_are_forced():
    grid = np.zeros((3, 3), np.int64)
    grid[1, :2] = [-1, 2]
    grid[1, 2] = 1 << 32  # becomes 0 in int32: free
    assert ls.astar(grid, (0, 0), (2, 0), False)[0] == [(0, 0), (0, 1), (0, 2), (1, 2), (2, 2), (2, 1), (2, 0)]
    floats = np.array([[0.0, 0.7], [0.0, 0.0]])  # 0.7 truncates to 0: free
    assert ls.astar(floats, (0, 0), (0, 1), False) == ([(0, 0), (0, 1)], 1.0)


def test_grid_with_any_strides_and_misaligned_data():
    rng = np.random.default_rng(7)
    grid = random_grid(rng, 20, 20, 0.25)
    grid[0, 0] = grid[19, 19] = 0
    expected = ls.astar(grid, (0, 0), (19, 19), True)
    raw = np.zeros(grid.nbytes + 4, np.uint8)
    shifted = raw[1:1 + grid.nbytes].view(np.int32).reshape(grid.shape)
    shifted[...] = grid
    assert not shifted.flags.aligned
    assert ls.astar(shifted, (0, 0), (19, 19), True) == expected
    wide = np.zeros((20, 40), np.int32)
    wide[:, ::2] = grid
    assert ls.astar(wide[:, ::2], (0, 0), (19, 19), True) == expected
    assert ls.astar(grid.tolist(), (0, 0), (19, 19), True) == expected


# --- arguments ----------------------------------------------------------------------

def test_registration_and_keywords():
    assert [n for n in vars(ls) if not n.startswith("_")] == ["astar"]
    assert ls.__doc__ and "\n" not in ls.__doc__.strip()
    grid = np.zeros((2, 3), np.int32)
    assert ls.astar(grid=grid, start=(0, 0), goal=(1, 2), diagonal=False) == \
        ls.astar(grid, (0, 0), (1, 2), False)
    with pytest.raises(TypeError):
        ls.astar(grid, (0, 0), (1, 2))


@pytest.mark.parametrize("value,expected", [
    (np.int16(1), [(0, 0), (1, 0)]), (True, [(0, 0), (1, 0)]),
])
def test_integral_coordinates_accepted(value, expected):
    assert ls.astar(np.zeros((2, 2), np.int32), (0, 0), (value, 0), False)[0] == expected


@pytest.mark.parametrize("diagonal,cost", [
    (None, 2.0), (np.bool_(True), SQRT2), (np.bool_(False), 2.0), (0, 2.0), (1.5, SQRT2),
])
def test_diagonal_truth_values(diagonal, cost):
    assert ls.astar(np.zeros((2, 2), np.int32), (0, 0), (1, 1), diagonal)[1] == cost


GRID = np.zeros((3, 4), np.int32)
GRID[1, 1] = 1


@pytest.mark.parametrize("grid,start,goal,error,message", [
    (np.zeros(4, np.int32), (0, 0), (0, 1, 2), ValueError, "grid must be a 2D array"),
    (np.zeros((2, 2, 2), np.int32), (0.5, 0), (0, 0), ValueError, "grid must be a 2D array"),
    (GRID, (0, 0, 0), (1.5, 0), ValueError, "start and goal must be 2D coordinates"),
    (GRID, (0, 0), (1,), ValueError, "start and goal must be 2D coordinates"),
    (GRID, (1.0, 2), (0, 0), RuntimeError, None),
    (GRID, (0, 0), (0, "1"), RuntimeError, None),
    (GRID, (0, 0), (1 << 31, 0), RuntimeError, None),
    (GRID, (5, 5), (0, 1.0), RuntimeError, None),
    (GRID, (3, 0), (1, 1), ValueError, "start and goal must be inside grid"),
    (GRID, (0, -1), (0, 0), ValueError, "start and goal must be inside grid"),
    (GRID, (0, 0), (0, 4), ValueError, "start and goal must be inside grid"),
    (np.zeros((0, 5), np.int32), (0, 0), (0, 0), ValueError, "start and goal must be inside grid"),
    (np.zeros((5, 0), np.int32), (0, 0), (0, 0), ValueError, "start and goal must be inside grid"),
    (GRID, (1, 1), (0, 0), ValueError, "start and goal must be free cells"),
    (GRID, (0, 0), (1, 1), ValueError, "start and goal must be free cells"),
    (np.full((2, 2), -5, np.int32), (0, 0), (1, 1), ValueError, "start and goal must be free cells"),
])
def test_argument_checks_in_order(grid, start, goal, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        ls.astar(grid, start, goal, True)


@pytest.mark.parametrize("start,goal", [([0, 0], (1, 1)), ((0, 0), [1, 1]), ((0, 0), None),
                                        ((0, 0), np.array([1, 1]))])
def test_coordinates_must_be_tuples(start, goal):
    with pytest.raises(TypeError):
        ls.astar(np.zeros((2, 2), np.int32), start, goal, False)


def test_grid_that_is_not_array_like_is_refused():
    with pytest.raises(TypeError):
        ls.astar("grid", (0, 0), (0, 0), False)


def test_grids_of_two_to_the_31_cells_are_refused():
    # Lazy zero pages: no physical memory is used (the address sanitizer's
    # allocator refuses a block this size outright).
    try:
        grid = np.zeros((1 << 16, 1 << 15), np.int32)
    except MemoryError:
        pytest.skip("an 8 GiB lazily zeroed array cannot be allocated here")
    with pytest.raises(ValueError, match=re.escape("grid must have fewer than 2**31 cells")):
        ls.astar(grid, (0, 0), (5, 5), False)
    with pytest.raises(ValueError, match="inside grid"):
        ls.astar(grid, (1 << 16, 0), (5, 5), False)
    grid[7, 7] = 1
    with pytest.raises(ValueError, match="free cells"):
        ls.astar(grid, (0, 0), (7, 7), False)


# --- interpreter lock ---------------------------------------------------------------

def test_interpreter_lock_released_during_the_search():
    grid = np.zeros((1000, 1000), np.int32)
    grid[1:, 500] = 1  # a wall with a gap at the top: a long detour
    elapsed, share = lockout_share(back_to_back(ls.astar, (grid, (999, 0), (999, 999), True), 3))
    assert share < 0.5, (elapsed, share)
