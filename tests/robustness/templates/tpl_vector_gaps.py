import numpy as np

MODULE = "zephalux.utils._vector_gaps"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    a = rng.standard_normal(5)
    b = rng.standard_normal(5)
    names = ["euclidean_distance", "manhattan_distance", "chebyshev_distance", "cosine_distance",
             "hamming_distance", "jaccard_distance", "canberra_distance", "bray_curtis_distance"]
    calls = {name: ((a, b), {}) for name in names}
    calls["minkowski_distance"] = ((a, b, 3.0), {})
    calls["mahalanobis_distance"] = ((a, b, np.eye(5)), {})
    return calls
