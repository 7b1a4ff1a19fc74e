"""Clustering and sequence-model steps against scikit-learn and NumPy."""
import numpy as np

from harness import Case


def _np_log_model(start, trans, emit):
    return (np.log(start + 1e-12), np.log(trans + 1e-12), np.log(emit + 1e-12))


def numpy_forward(obs, start, trans, emit):
    """Log forward variables, one vectorised log-sum-exp per time step."""
    ls, lt, le = _np_log_model(start, trans, emit)
    alpha = np.empty((len(obs), len(start)))
    alpha[0] = ls + le[:, obs[0]]
    for t in range(1, len(obs)):
        w = lt + alpha[t - 1][:, None]
        m = w.max(axis=0)
        alpha[t] = le[:, obs[t]] + m + np.log(np.exp(w - m).sum(axis=0))
    return alpha


def numpy_viterbi(obs, start, trans, emit):
    """Viterbi path in log space, one vectorised max per time step."""
    ls, lt, le = _np_log_model(start, trans, emit)
    T, S = len(obs), len(start)
    psi = np.empty((T, S), dtype=np.int64)
    delta = le[:, obs[0]] + ls
    for t in range(1, T):
        scores = lt + delta[:, None]
        psi[t] = scores.argmax(axis=0)
        delta = le[:, obs[t]] + scores.max(axis=0)
    path = np.empty(T, dtype=np.int64)
    path[-1] = delta.argmax()
    for t in range(T - 2, -1, -1):
        path[t] = psi[t + 1, path[t + 1]]
    return path


def cases():
    import _cluster_prims as cp
    from sklearn.cluster import DBSCAN
    from sklearn.impute import KNNImputer
    from sklearn.metrics import pairwise_distances_argmin_min

    rng = np.random.default_rng(0)

    # DBSCAN: a few blobs in 8 dimensions plus background noise.
    centres = rng.standard_normal((10, 8)) * 5
    Xd = np.concatenate([c + rng.standard_normal((450, 8)) for c in centres]
                        + [rng.uniform(-10, 10, (500, 8))])
    eps, min_samples = 2.0, 10

    def ours_dbscan():
        indptr, indices, _ = cp.dbscan_neighbors(Xd, eps)
        return cp.dbscan_labels(indptr, indices, min_samples)

    # k-means assignment.
    Xk = rng.standard_normal((100000, 8))
    Ck = rng.standard_normal((16, 8))

    # Imputation: 10 % of the entries missing, completed from the same data.
    Xi = rng.standard_normal((2000, 10))
    Xi[rng.random(Xi.shape) < 0.1] = np.nan

    # Markov passes.
    S, M, T = 8, 16, 100000
    start = rng.random(S)
    start /= start.sum()
    trans = rng.random((S, S))
    trans /= trans.sum(axis=1, keepdims=True)
    emit = rng.random((S, M))
    emit /= emit.sum(axis=1, keepdims=True)
    obs = rng.integers(0, M, T)

    return [
        Case("dbscan_neighbors + dbscan_labels", "n=5000 d=8",
             ours_dbscan,
             {"sklearn DBSCAN brute": lambda: DBSCAN(eps=eps, min_samples=min_samples,
                                                     algorithm="brute").fit(Xd)}),
        Case("kmeans_assign(X, C)", "n=100000 k=16 d=8", lambda: cp.kmeans_assign(Xk, Ck),
             {"sklearn pairwise_distances_argmin_min": lambda: pairwise_distances_argmin_min(Xk, Ck)}),
        Case("knn_impute(X, X, 5, False)", "n=2000 d=10 10% NaN",
             lambda: cp.knn_impute(Xi, Xi, 5, False),
             {"sklearn KNNImputer(5).fit_transform": lambda: KNNImputer(n_neighbors=5).fit_transform(Xi)}),
        Case("hmm_viterbi", "T=100000 S=8", lambda: cp.hmm_viterbi(obs, start, trans, emit),
             {"numpy log-space loop": lambda: numpy_viterbi(obs, start, trans, emit)}),
        Case("hmm_forward", "T=100000 S=8", lambda: cp.hmm_forward(obs, start, trans, emit),
             {"numpy log-space loop": lambda: numpy_forward(obs, start, trans, emit)}),
    ]
