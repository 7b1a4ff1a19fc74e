import numpy as np

MODULE = "zephalux.utils._similarity_scores"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((5, 3))
    Y = rng.standard_normal((4, 3))
    return {
        "linear_kernel": ((X, Y), {}),
        "cosine_kernel": ((X, Y), {}),
        "poly_kernel": ((X, Y, 0.5, 1.0, 3), {}),
        "sigmoid_kernel": ((X, Y, 0.5, 1.0), {}),
    }
