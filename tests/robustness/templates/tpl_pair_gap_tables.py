import numpy as np

MODULE = "zephalux.accel._pair_gap_tables"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((5, 3))
    Y = rng.standard_normal((4, 3))
    VI = np.eye(3) + 0.1
    names = ["pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances",
             "pairwise_cosine_distances", "pairwise_hamming_distances", "pairwise_jaccard_distances"]
    calls = {name: ((X, Y), {}) for name in names}
    calls["pairwise_mahalanobis_distances"] = ((X, Y, VI), {})
    return calls
