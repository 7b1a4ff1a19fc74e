import numpy as np

MODULE = "_gram_builders"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.random((5, 3))
    Y = rng.random((4, 3))
    xn2 = (X * X).sum(axis=1)
    yn2 = (Y * Y).sum(axis=1)
    return {
        "rbf_kernel": ((X, Y, 0.5), {}),
        "rbf_kernel_fast": ((X, Y, xn2, yn2, 0.5), {}),
        "laplacian_kernel": ((X, Y, 0.5), {}),
        "chi2_kernel": ((X, Y, 0.5), {}),
        "additive_chi2_kernel": ((X, Y), {}),
        "hellinger_kernel": ((X, Y), {}),
    }
