import numpy as np

MODULE = "zephalux.accel._wave_filters"
WRITES = {}
# No integer array addresses memory here: every array argument holds values.
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal(12)
    score = rng.standard_normal((5, 7))
    return {
        "iir_filter_1d": ((x, np.array([0.2, 0.3, 0.1]), np.array([1.0, -0.5, 0.2])), {}),
        "ridge_path": ((score, 0.1), {"max_jump": 2}),
    }
