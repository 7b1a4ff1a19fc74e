import numpy as np

MODULE = "_cluster_prims"
WRITES = {}
# Positional only: arguments by index.
INDEX_ARRAYS = {
    "dbscan_labels": {0, 1},
    "hmm_forward": {0},
    "hmm_backward": {0},
    "hmm_viterbi": {0},
    "csr_propagate": {0, 1},
    "kmeans_update": {1},
}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((6, 3))
    X_fit = rng.standard_normal((5, 3))
    X_nan = X.copy()
    X_nan[[0, 2, 4], [1, 0, 2]] = np.nan
    # Rows [0, 1], [0, 1, 2], [1, 2], [3] of a neighbourhood graph over 4 nodes.
    indptr = np.array([0, 2, 5, 7, 8], dtype=np.int64)
    indices = np.array([0, 1, 0, 1, 2, 1, 2, 3], dtype=np.int64)
    weights = rng.standard_normal(8)
    F = rng.standard_normal((4, 2))
    centers = X[:2].copy()
    labels = np.array([0, 1, 0, 1, 1, 0], dtype=np.int64)
    observations = np.array([0, 1, 2, 1, 0], dtype=np.int64)
    startprob = np.array([0.6, 0.4])
    transmat = np.array([[0.7, 0.3], [0.4, 0.6]])
    emissionprob = np.array([[0.5, 0.4, 0.1], [0.1, 0.3, 0.6]])
    hmm = (observations, startprob, transmat, emissionprob)
    precisions = np.tile(np.eye(3), (2, 1, 1))
    log_determinants = np.zeros(2)
    responsibilities = rng.random((6, 2))
    return {
        "rbf_affinity": ((X, 0.5), {}),
        "knn_affinity": ((X, 2), {}),
        "knn_graph": ((X, 2), {}),
        "knn_impute": ((X_nan, X_fit, 2, True), {}),
        "radius_neighbors": ((X, X_fit, 1.5), {}),
        "dbscan_neighbors": ((X, 1.5), {}),
        "dbscan_labels": ((indptr, indices, 2), {}),
        "meanshift_update": ((X, centers, 1.5), {}),
        "hmm_forward": (hmm, {}),
        "hmm_backward": (hmm, {}),
        "hmm_viterbi": (hmm, {}),
        "csr_propagate": ((indptr, indices, weights, F), {}),
        "kmeans_assign": ((X, centers), {}),
        "kmeans_update": ((X, labels, 2), {}),
        "gmm_log_gaussian": ((X, centers, precisions, log_determinants), {}),
        "gmm_m_step": ((X, responsibilities, 1e-6), {}),
    }


def race_templates():
    """The calls of INDEX_ARRAYS on inputs large enough for a call to take a
    while: a ring graph of 20000 nodes, 20000 observations, 20000 labels."""
    rng = np.random.default_rng(1)
    n = 20000
    indptr = np.arange(0, 2 * n + 1, 2, dtype=np.int64)
    indices = (np.arange(2 * n) // 2 + np.tile([-1, 1], n)) % n
    weights = np.full(2 * n, 0.5)
    F = np.ones((n, 4))
    startprob = np.array([0.6, 0.4])
    transmat = np.array([[0.7, 0.3], [0.4, 0.6]])
    emissionprob = np.array([[0.5, 0.4, 0.1], [0.1, 0.3, 0.6]])
    hmm = (rng.integers(0, 3, n).astype(np.int64), startprob, transmat, emissionprob)
    X = rng.standard_normal((n, 3))
    return {
        "dbscan_labels": ((indptr, indices.astype(np.int64), 2), {}),
        "hmm_forward": (hmm, {}),
        "hmm_backward": (hmm, {}),
        "hmm_viterbi": (hmm, {}),
        "csr_propagate": ((indptr, indices.astype(np.int64), weights, F), {}),
        "kmeans_update": ((X, rng.integers(0, 5, n).astype(np.int64), 5), {}),
    }
