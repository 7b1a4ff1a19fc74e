import numpy as np

MODULE = "_reach_solver"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    a = np.array([0.0, 1.0, 0.8])
    alpha = np.array([np.pi / 2, 0.0, 0.0])
    d = np.array([0.5, 0.0, 0.0])
    theta = np.zeros(3)
    joint_type = np.array([1, 1, 0], dtype=np.int8)
    offset = np.zeros(3)
    targets = np.array([[1.0, 0.2, 0.9], [0.8, -0.3, 1.1]])
    seeds = np.array([0.1, 0.2, 0.0])
    base = np.eye(4)
    tool = np.eye(4)
    tool[2, 3] = 0.1
    joint_limits = np.array([[-2.0, 2.0], [-1.5, 1.5], [0.0, 0.5]])
    return {
        "inverse_kinematics_position_batch_dh": (
            (a, alpha, d, theta, joint_type, offset, targets),
            {"seeds": seeds, "base": base, "tool": tool, "joint_limits": joint_limits,
             "max_iter": 20, "tol": 1e-6, "damping": 1e-3, "step_size": 1.0, "warm_start": True},
        ),
    }
