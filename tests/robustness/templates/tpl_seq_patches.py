import numpy as np

MODULE = "zephalux.accel._seq_patches"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((2, 7, 3))
    cols = rng.standard_normal((2 * 4, 3 * 3))
    return {
        "im2col1d": ((X, 3, 2, 1), {}),
        "col2im1d": ((cols, (2, 7, 3), 3, 2, 1), {}),
    }
