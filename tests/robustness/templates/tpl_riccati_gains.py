import numpy as np

MODULE = "zephalux.control._riccati_gains"
WRITES = {}
INDEX_ARRAYS = {}
# Iteration counts: a huge value asks for that much work.
UNBOUNDED = {"solve_discrete_are": {"max_iter", 4}, "finite_horizon_lqr": {"horizon", 4}}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    A = np.array([[1.0, 0.1], [0.0, 1.0]])
    B = np.array([[0.0], [0.1]])
    Q = np.eye(2)
    R = np.array([[0.5]])
    return {
        "solve_discrete_are": ((A, B, Q, R, 50, 1e-9), {}),
        "finite_horizon_lqr": ((A, B, Q, R, 5), {"Qf": 2.0 * np.eye(2), "reference": np.array([1.0, 0.0])}),
    }
