import numpy as np

MODULE = "_chain_inertia"
WRITES = {
    "mass_matrix_batch_dh": {"output"},
    "gravity_forces_batch_dh": {"output"},
    "inverse_dynamics_batch_dh": {"output"},
    "coriolis_forces_batch_dh": {"output"},
    "mass_and_gravity_batch_dh": {"matrix_output", "force_output"},
}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    n, s = 3, 4
    chain = (rng.uniform(-0.5, 0.5, n), rng.uniform(-1, 1, n), rng.uniform(-0.5, 0.5, n),
             rng.uniform(-1, 1, n), np.array([1, 0, 1], dtype=np.int8), rng.uniform(-0.1, 0.1, n),
             rng.uniform(0.5, 2.0, n), rng.uniform(-0.1, 0.1, (n, 3)),
             np.tile(np.eye(3) * 0.1, (n, 1, 1)))
    q = rng.uniform(-1, 1, (s, n))
    qv = rng.uniform(-1, 1, (s, n))
    gravity = np.array([0.0, 0.0, -9.81])
    base = np.eye(4)
    return {
        "mass_matrix_batch_dh": (chain + (q,), {"base": base, "output": np.zeros((s, n, n))}),
        "gravity_forces_batch_dh": (chain + (q, gravity), {"base": base, "output": np.zeros((s, n))}),
        "inverse_dynamics_batch_dh": (chain + (q, qv, gravity),
                                      {"base": base, "output": np.zeros((s, n))}),
        "coriolis_forces_batch_dh": (chain + (q, qv),
                                     {"base": base, "epsilon": 1e-6, "output": np.zeros((s, n))}),
        "mass_and_gravity_batch_dh": (chain + (q, gravity),
                                      {"base": base, "matrix_output": np.zeros((s, n, n)),
                                       "force_output": np.zeros((s, n))}),
    }
