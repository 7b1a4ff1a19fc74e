import numpy as np

MODULE = "_plant_rollout"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    A = 0.5 * rng.standard_normal((3, 3))
    B = rng.standard_normal((3, 2))
    x0 = rng.standard_normal(3)
    U = rng.standard_normal((6, 2))
    return {"linear_rollout": ((A, B, x0, U), {})}
