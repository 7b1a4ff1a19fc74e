import numpy as np

MODULE = "_binned_trees"
WRITES = {}
# Integer arrays whose values address memory: the bin codes index the
# histograms; the tree's feature and child ids are followed by the traversal.
# The functions are positional only, so the arguments go by position.
INDEX_ARRAYS = {"fit_hist_tree": {0}, "predict_hist_tree": {1, 3, 4}}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.integers(0, 6, (12, 3)).astype(np.int32)
    g = rng.standard_normal(12)
    h = rng.random(12) + 0.5
    feature = np.array([0, 1, -1, -1, -1], dtype=np.int32)
    threshold = np.array([2, 3, -1, -1, -1], dtype=np.int32)
    left = np.array([1, 2, -1, -1, -1], dtype=np.int32)
    right = np.array([4, 3, -1, -1, -1], dtype=np.int32)
    value = np.array([0.0, 0.0, -1.0, 0.5, 2.0])
    # enough rows for a whole block of rows walked together, and a tail
    X_predict = rng.integers(0, 6, (70, 3)).astype(np.int32)
    return {
        "fit_hist_tree": ((X, g, h, 2, 3, 0.1), {}),
        "predict_hist_tree": ((X_predict, feature, threshold, left, right, value), {}),
    }


def race_templates():
    """Calls on arrays large enough that NumPy copies them without the lock."""
    rng = np.random.default_rng(1)
    X = rng.integers(0, 40, (3000, 4)).astype(np.int32)
    g = rng.standard_normal(3000)
    h = rng.random(3000) + 0.5
    # a chain of 1500 internal nodes: node k tests feature k % 4 and sends
    # codes above 20 on down the chain
    n = 1501
    ids = np.arange(n, dtype=np.int32)
    internal = ids < n - 1
    feature = np.where(internal, ids % 4, -1).astype(np.int32)
    threshold = np.where(internal, 20, -1).astype(np.int32)
    left = np.where(internal, n - 1, -1).astype(np.int32)
    right = np.where(internal, ids + 1, -1).astype(np.int32)
    value = rng.standard_normal(n)
    return {
        "fit_hist_tree": ((X, g, h, 5, 10, 0.1), {}),
        "predict_hist_tree": ((X, feature, threshold, left, right, value), {}),
    }
