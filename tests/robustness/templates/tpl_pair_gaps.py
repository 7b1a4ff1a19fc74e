import numpy as np

MODULE = "_pair_gaps"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((5, 3))
    Y = rng.standard_normal((4, 3))
    return {
        "pairwise_squared_euclidean": ((X, Y), {}),
        "pairwise_distances": ((X, Y), {}),
        "pairwise_manhattan_distances": ((X, Y), {}),
        "pairwise_chebyshev": ((X, Y), {}),
        "pairwise_minkowski": ((X, Y, 3.0), {}),
        "pairwise_canberra": ((X, Y), {}),
        "pairwise_bray_curtis": ((X, Y), {}),
    }
