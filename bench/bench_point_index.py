"""k-d tree index (build + k-nearest query) against SciPy and scikit-learn."""
import numpy as np

from harness import Case


def cases():
    import _point_index
    from scipy.spatial import cKDTree
    from sklearn.neighbors import KDTree

    rng = np.random.default_rng(0)
    X = rng.standard_normal((100_000, 3))
    Q = rng.standard_normal((10_000, 3))

    def ours():
        return _point_index.PointIndex(X).query(Q, 10)

    return [
        Case("PointIndex(X).query(Q, 10)", "n=100000 d=3 m=10000", ours, {
            "scipy cKDTree(X).query(workers=1)": lambda: cKDTree(X).query(Q, 10, workers=1),
            "sklearn KDTree(X).query": lambda: KDTree(X).query(Q, 10),
        }),
    ]
