"""Learning kernels against scikit-learn."""
import numpy as np

from harness import Case


def _radius_for(X, target):
    """A radius giving about `target` neighbours per row (sampled)."""
    rng = np.random.default_rng(1)
    sample = X[rng.choice(len(X), size=min(200, len(X)), replace=False)]
    d = np.sqrt(((sample[:, None, :] - X[None, :, :]) ** 2).sum(-1))
    return float(np.median(np.sort(d, axis=1)[:, target]))


def cases():
    import _cluster_prims as cp
    from sklearn.metrics.pairwise import rbf_kernel
    from sklearn.neighbors import NearestNeighbors, kneighbors_graph

    rng = np.random.default_rng(0)
    X = rng.standard_normal((4000, 16))
    X3 = rng.standard_normal((20000, 3))
    r = _radius_for(X, 20)

    def sk_knn(data, k):
        A = kneighbors_graph(data, k, mode="connectivity")
        return A.maximum(A.T)

    return [
        Case("knn_graph(X, 10)", "n=4000 d=16", lambda: cp.knn_graph(X, 10),
             {"sklearn kneighbors_graph + sym": lambda: sk_knn(X, 10)}),
        Case("radius_neighbors(X, X, r)", "n=4000 d=16 ~20/row", lambda: cp.radius_neighbors(X, X, r),
             {"sklearn NearestNeighbors.radius": lambda: NearestNeighbors(radius=r).fit(X).radius_neighbors(
                 X, sort_results=True)}),
        Case("rbf_affinity(X, g)", "n=4000 d=16", lambda: cp.rbf_affinity(X, 0.1),
             {"sklearn rbf_kernel": lambda: rbf_kernel(X, gamma=0.1)}),
        Case("knn_graph(X, 10)", "n=20000 d=3", lambda: cp.knn_graph(X3, 10),
             {"sklearn kneighbors_graph + sym": lambda: sk_knn(X3, 10)}),
    ]
