import numpy as np

MODULE = "zephalux.utils._tallies"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    y_true = rng.integers(0, 3, 8)
    y_pred = rng.integers(0, 3, 8)
    return {"confusion_matrix_counts": ((y_true, y_pred, np.arange(3)), {})}
