import numpy as np

MODULE = "_link_tree_algebra"
WRITES = {}
# The joint-type codes choose each joint's branch in every sample.
INDEX_ARRAYS = {
    "forward_kinematics_batch_urdf": {"joint_type"},
    "chain_positions_batch_urdf": {"joint_type"},
    "geometric_jacobian_batch_urdf": {"joint_type"},
    "spatial_dynamics_batch_urdf": {"joint_type"},
    "inverse_dynamics_batch_urdf": {"joint_type"},
}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    n, s = 4, 4
    joint_type = np.array([1, 0, 2, 1], dtype=np.int8)  # revolute, fixed, prismatic, revolute
    path = (rng.uniform(-0.5, 0.5, (n, 3)), rng.uniform(-1, 1, (n, 3)),
            rng.standard_normal((n, 3)), joint_type)
    a = 3
    mass = (rng.uniform(0.5, 2.0, n), rng.uniform(-0.1, 0.1, (n, 3)), np.tile(np.eye(3) * 0.1, (n, 1, 1)))
    q, qd, qdd = (rng.uniform(-1, 1, (s, a)) for _ in range(3))
    gravity = np.array([0.0, 0.0, -9.81])
    base = np.eye(4)
    base[:3, 3] = [0.1, 0.2, 0.3]
    tool = np.eye(4)
    tool[2, 3] = 0.05
    kinematics = (path + (q,), {"base": base, "tool": tool})
    return {
        "forward_kinematics_batch_urdf": kinematics,
        "chain_positions_batch_urdf": kinematics,
        "geometric_jacobian_batch_urdf": kinematics,
        "spatial_dynamics_batch_urdf": (path + mass + (q, qd, gravity),
                                        {"epsilon": 1e-6, "compute_coriolis": True, "base": base}),
        "inverse_dynamics_batch_urdf": (path + mass + (q, qd, qdd, gravity), {"base": base}),
    }
