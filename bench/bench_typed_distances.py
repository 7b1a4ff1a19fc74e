"""Typed-buffer distance modules against SciPy and scikit-learn."""
import numpy as np

from harness import Case


def cases():
    import scipy.spatial.distance as ssd
    from scipy.spatial.distance import cdist
    from sklearn.metrics import confusion_matrix
    from sklearn.metrics import pairwise as skp
    from zephalux.accel import _pair_gap_tables as pgt
    from zephalux.utils import _similarity_scores as ss
    from zephalux.utils import _tallies as tl
    from zephalux.utils import _vector_gaps as vg

    rng = np.random.default_rng(0)
    out = []

    # Pairwise tables, 2000 x 2000, d = 16.
    X = rng.standard_normal((2000, 16))
    Y = rng.standard_normal((2000, 16))
    Xb = (rng.random((2000, 16)) < 0.3).astype(np.float64)
    Yb = (rng.random((2000, 16)) < 0.3).astype(np.float64)
    VI = np.linalg.inv(np.cov(rng.standard_normal((200, 16)).T))
    size = "2000x2000 d=16"
    for name, metric, A, B in [
        ("pairwise_squared_euclidean", "sqeuclidean", X, Y),
        ("pairwise_distances", "euclidean", X, Y),
        ("pairwise_manhattan_distances", "cityblock", X, Y),
        ("pairwise_cosine_distances", "cosine", X, Y),
        ("pairwise_hamming_distances", "hamming", Xb, Yb),
        ("pairwise_jaccard_distances", "jaccard", Xb, Yb),
    ]:
        fn = getattr(pgt, name)
        out.append(Case(f"{name}(X, Y)", size, lambda fn=fn, A=A, B=B: fn(A, B),
                        {f"scipy cdist {metric}": lambda m=metric, A=A, B=B: cdist(A, B, m)}))
    Xm, Ym = X[:500], Y[:500]
    out.append(Case("pairwise_mahalanobis_distances(X, Y, VI)", "500x500 d=16",
                    lambda: pgt.pairwise_mahalanobis_distances(Xm, Ym, VI),
                    {"scipy cdist mahalanobis": lambda: cdist(Xm, Ym, "mahalanobis", VI=VI)}))

    # Two vectors, length 3 (call overhead) and 1000.
    for n in (3, 1000):
        a = rng.standard_normal(n)
        b = rng.standard_normal(n)
        ai = rng.integers(0, 3, n).astype(np.float64)
        bi = rng.integers(0, 3, n).astype(np.float64)
        V = np.linalg.inv(np.cov(rng.standard_normal((3 * n, n)).T)) if n <= 1000 else None
        for ours, peer, args in [
            ("euclidean_distance", "euclidean", (a, b)),
            ("manhattan_distance", "cityblock", (a, b)),
            ("minkowski_distance", "minkowski", (a, b, 3.0)),
            ("chebyshev_distance", "chebyshev", (a, b)),
            ("cosine_distance", "cosine", (a, b)),
            ("hamming_distance", "hamming", (ai, bi)),
            ("jaccard_distance", "jaccard", (ai, bi)),
            ("mahalanobis_distance", "mahalanobis", (a, b, V)),
            ("canberra_distance", "canberra", (a, b)),
            ("bray_curtis_distance", "braycurtis", (a, b)),
        ]:
            fn = getattr(vg, ours)
            ref = getattr(ssd, peer)
            out.append(Case(f"{ours}(a, b)", f"n={n}", lambda fn=fn, args=args: fn(*args),
                            {f"scipy {peer}": lambda ref=ref, args=args: ref(*args)}))

    # One Mahalanobis distance at d = 1000, 100 calls with the same inverse
    # covariance (symmetric positive definite).
    a = rng.standard_normal(1000)
    b = rng.standard_normal(1000)
    VI1000 = np.linalg.inv(np.cov(rng.standard_normal((3000, 1000)).T))

    def repeat100(fn):
        def run():
            for _ in range(100):
                fn(a, b, VI1000)
        return run

    out.append(Case("mahalanobis_distance(a, b, VI) x100", "d=1000", repeat100(vg.mahalanobis_distance),
                    {"scipy mahalanobis x100": repeat100(ssd.mahalanobis)}))

    # Kernel matrices, 2000 x 2000, d = 32.
    X = rng.standard_normal((2000, 32))
    Y = rng.standard_normal((2000, 32))
    size = "2000x2000 d=32"
    out += [
        Case("linear_kernel(X, Y)", size, lambda: ss.linear_kernel(X, Y),
             {"sklearn linear_kernel": lambda: skp.linear_kernel(X, Y)}),
        Case("cosine_kernel(X, Y)", size, lambda: ss.cosine_kernel(X, Y),
             {"sklearn cosine_similarity": lambda: skp.cosine_similarity(X, Y)}),
        Case("poly_kernel(X, Y, 0.1, 1.0, 3)", size, lambda: ss.poly_kernel(X, Y, 0.1, 1.0, 3),
             {"sklearn polynomial_kernel": lambda: skp.polynomial_kernel(X, Y, degree=3, gamma=0.1, coef0=1.0)}),
        Case("sigmoid_kernel(X, Y, 0.1, 1.0)", size, lambda: ss.sigmoid_kernel(X, Y, 0.1, 1.0),
             {"sklearn sigmoid_kernel": lambda: skp.sigmoid_kernel(X, Y, gamma=0.1, coef0=1.0)}),
    ]

    # Confusion counts, n = 10^6, 10 labels.
    y_true = rng.integers(0, 10, 1_000_000)
    y_pred = rng.integers(0, 10, 1_000_000)
    labels = np.arange(10)
    out.append(Case("confusion_matrix_counts(yt, yp, labels)", "n=1e6 m=10",
                    lambda: tl.confusion_matrix_counts(y_true, y_pred, labels),
                    {"sklearn confusion_matrix": lambda: confusion_matrix(y_true, y_pred, labels=labels)}))
    return out
