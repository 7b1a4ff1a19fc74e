import numpy as np

MODULE = "_warp_align"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    x, y = rng.standard_normal(7), rng.standard_normal(5)
    return {
        "dtw_path": ((x, y, 2), {}),
        "dtw_distance": ((x, y), {"window": 2}),
    }
