import numpy as np

MODULE = "zephalux.estimation._gauss_update"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    x = np.array([0.5, -0.2, 0.1])
    P = np.eye(3) + 0.1
    F = np.array([[1.0, 0.1, 0.0], [0.0, 1.0, 0.1], [0.0, 0.0, 1.0]])
    Q = 0.01 * np.eye(3)
    B = np.array([[0.0], [0.0], [0.1]])
    u = np.array([1.0])
    H = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    R = 0.1 * np.eye(2)
    z = np.array([0.4, -0.1])
    return {
        "kalman_predict": ((x, P, F, Q, B, u), {}),
        "kalman_update": ((x, P, z, H, R), {}),
        "kalman_update_innovation": ((x, P, z - H @ x, H, R), {}),
    }
