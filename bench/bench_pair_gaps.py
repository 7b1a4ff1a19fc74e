"""Pairwise distance matrices (_pair_gaps) against scipy.spatial.distance.cdist."""
import numpy as np

from harness import Case


def cases():
    import _pair_gaps as pg
    from scipy.spatial.distance import cdist

    rng = np.random.default_rng(0)
    functions = [
        ("pairwise_squared_euclidean", "sqeuclidean", {}),
        ("pairwise_distances", "euclidean", {}),
        ("pairwise_manhattan_distances", "cityblock", {}),
        ("pairwise_chebyshev", "chebyshev", {}),
        ("pairwise_minkowski", "minkowski", {"p": 3.0}),
        ("pairwise_canberra", "canberra", {}),
        ("pairwise_bray_curtis", "braycurtis", {}),
    ]
    out = []
    for d in (3, 64):
        X = rng.standard_normal((2000, d))
        Y = rng.standard_normal((2000, d))
        for name, peer, kw in functions:
            fn = getattr(pg, name)
            args = (X, Y, *kw.values())
            label = f"{name}(X, Y{', p=3' if kw else ''})"
            out.append(Case(label, f"2000x2000 d={d}",
                            lambda fn=fn, args=args: fn(*args),
                            {f"scipy cdist {peer}": lambda peer=peer, kw=kw, X=X, Y=Y: cdist(X, Y, peer, **kw)}))
    return out
