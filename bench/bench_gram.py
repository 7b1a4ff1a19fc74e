"""Gram matrices against their scikit-learn namesakes."""
import numpy as np

from harness import Case


def cases():
    import _gram_builders as gb
    from sklearn.metrics import pairwise as sk

    rng = np.random.default_rng(0)
    X = rng.random((2000, 32))
    Y = rng.random((2000, 32))
    size = "2000x2000 d=32"
    g = 1.0 / 32
    return [
        Case("rbf_kernel(X, Y, g)", size, lambda: gb.rbf_kernel(X, Y, g),
             {"sklearn rbf_kernel": lambda: sk.rbf_kernel(X, Y, gamma=g)}),
        Case("laplacian_kernel(X, Y, g)", size, lambda: gb.laplacian_kernel(X, Y, g),
             {"sklearn laplacian_kernel": lambda: sk.laplacian_kernel(X, Y, gamma=g)}),
        Case("chi2_kernel(X, Y, g)", size, lambda: gb.chi2_kernel(X, Y, g),
             {"sklearn chi2_kernel": lambda: sk.chi2_kernel(X, Y, gamma=g)}),
    ]
