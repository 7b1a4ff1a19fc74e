import numpy as np

MODULE = "zephalux.robotics._rigid_chain_helpers"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    n = 3
    chain = (rng.uniform(-0.5, 0.5, n), rng.uniform(-1, 1, n), rng.uniform(-0.5, 0.5, n),
             rng.uniform(-1, 1, n), np.array([1, 0, 1], dtype=np.int8), rng.uniform(-0.1, 0.1, n))
    q = rng.uniform(-1, 1, n)
    Q = rng.uniform(-1, 1, (4, n))
    T = np.eye(4)
    T[:3, :3] = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
    T[:3, 3] = [0.1, 0.2, 0.3]
    tool = np.eye(4)
    tool[2, 3] = 0.05
    kwargs = {"base": T.copy(), "tool": tool}
    return {
        "quaternion_to_matrix": ((np.array([0.9, 0.1, -0.3, 0.2]),), {}),
        "matrix_to_quaternion": ((T[:3, :3].copy(),), {}),
        "matrix_to_euler": ((T[:3, :3].copy(),), {}),
        "invert_transform": ((T,), {}),
        "transform_points": ((T, rng.standard_normal((5, 3))), {}),
        "forward_kinematics_dh": (chain + (q,), dict(kwargs, return_frames=True)),
        "forward_kinematics_batch_dh": (chain + (Q,), dict(kwargs)),
        "geometric_jacobian_dh": (chain + (q,), dict(kwargs)),
        "geometric_jacobian_batch_dh": (chain + (Q,), dict(kwargs)),
    }
