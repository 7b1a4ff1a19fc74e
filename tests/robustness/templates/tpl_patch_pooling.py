import numpy as np

MODULE = "zephalux.accel._patch_pooling"
WRITES = {}
# argmax values address the gradient image: flipped concurrently by the harness
INDEX_ARRAYS = {"maxpool_backward": {"argmax"}}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((2, 5, 6, 3))
    cols = rng.standard_normal((2 * 5 * 6, 3 * 3 * 3))
    pooled = rng.standard_normal((2, 4, 5, 3))
    argmax = rng.integers(0, 4, (2, 4, 5, 3))
    return {
        "im2col": ((X, 3, 3, 1, 1), {}),
        "col2im": ((cols, (2, 5, 6, 3), 3, 3, 1, 1), {}),
        "maxpool_forward": ((X, 2, 1), {}),
        "maxpool_backward": ((pooled, argmax, (2, 5, 6, 3), 2, 1), {}),
    }
