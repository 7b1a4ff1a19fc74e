import numpy as np

MODULE = "_point_index"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((8, 3))
    Q = rng.standard_normal((4, 3))
    return {
        "PointIndex": ((X,), {}),
        "PointIndex.query": ((Q, 3), {}),
    }
