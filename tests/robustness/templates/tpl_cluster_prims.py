import numpy as np

MODULE = "_cluster_prims"
WRITES = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((6, 3))
    X_fit = rng.standard_normal((5, 3))
    return {
        "rbf_affinity": ((X, 0.5), {}),
        "knn_affinity": ((X, 2), {}),
        "knn_graph": ((X, 2), {}),
        "radius_neighbors": ((X, X_fit, 1.5), {}),
        "dbscan_neighbors": ((X, 1.0), {}),
    }
