import numpy as np

MODULE = "_convex_descent"
WRITES = {}
INDEX_ARRAYS = {}
# max_iter sizes the history and bounds the loop: a huge value asks for that work.
UNBOUNDED = {"quad_gd": {"max_iter", 4}}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    H = np.array([[3.0, 0.5, 0.0], [0.5, 2.0, 0.2], [0.0, 0.2, 1.5]])
    b = np.array([1.0, -2.0, 0.5])
    x0 = np.array([0.3, 0.1, -0.4])
    return {"quad_gd": ((H, b, x0, 0.1, 20, 1e-8), {})}
