import numpy as np

MODULE = "_dh_pose_chain"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    n = 3
    chain = (rng.uniform(-0.5, 0.5, n), rng.uniform(-1, 1, n), rng.uniform(-0.5, 0.5, n),
             rng.uniform(-1, 1, n), np.array([1, 0, 1], dtype=np.int8), rng.uniform(-0.1, 0.1, n))
    q = rng.uniform(-1, 1, (4, n))
    base = np.eye(4)
    base[:3, 3] = [0.1, 0.2, 0.3]
    tool = np.eye(4)
    tool[2, 3] = 0.05
    kwargs = {"base": base, "tool": tool}
    return {
        "forward_kinematics_batch_dh": (chain + (q,), dict(kwargs)),
        "geometric_jacobian_batch_dh": (chain + (q,), dict(kwargs)),
        "chain_positions_batch_dh": (chain + (q,), dict(kwargs)),
    }
