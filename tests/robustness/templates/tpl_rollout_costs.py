import numpy as np

MODULE = "zephalux.control._rollout_costs"
WRITES = {}
INDEX_ARRAYS = {}


def _dynamics(x, u):
    """A small plant: the next state (or its derivative) from x (3,) and u (2,)."""
    x = np.asarray(x, dtype=float)
    u = np.asarray(u, dtype=float)
    return 0.9 * x[:3] + 0.1 * np.tanh(x[:3]) + np.concatenate([u[:2], [0.0]])[:3]


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal(3)
    u = rng.standard_normal(2)
    U = rng.standard_normal((4, 2))
    X = rng.standard_normal((5, 3))
    return {
        "finite_difference_jacobian": ((_dynamics, x, u, 1e-5), {}),
        "rollout_dynamics": ((_dynamics, x, U, 0.05, ()), {}),
        "quadratic_trajectory_cost": ((X, U, np.eye(3), 0.5 * np.eye(2), 2.0 * np.eye(3)),
                                      {"x_ref": np.zeros((5, 3)), "u_ref": np.zeros((4, 2))}),
    }
