import numpy as np

MODULE = "_lattice_search"
WRITES = {}
# The grid's values only decide free or blocked cells; no integer array
# addresses memory.
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    grid = np.zeros((6, 7), dtype=np.int32)
    grid[1:5, 3] = 1
    grid[2, 1] = -2
    return {
        "astar": ((grid, (0, 0), (5, 6), True), {}),
    }
