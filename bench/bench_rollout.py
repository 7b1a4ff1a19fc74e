"""Plants and rollouts: the linear rollout and quadratic gradient descent
against the same loops in NumPy; the callable Jacobian and rollout against the
same loops in Python around one dynamics callable; the trajectory cost against
one np.einsum over the steps."""
import numpy as np

from harness import Case

N, M = 12, 4
ROLLOUT_STEPS = 10_000
GD_N, GD_LR, GD_ITER, GD_TOL = 100, 0.01, 1000, 1e-12
CALLABLE_STEPS, DT = 1000, 0.01
COST_STEPS = 10_000


def _plant(rng):
    """A (N, N) of spectral radius 0.97, B (N, M)."""
    A = rng.standard_normal((N, N))
    A *= 0.97 / np.max(np.abs(np.linalg.eigvals(A)))
    return A, rng.standard_normal((N, M))


def _spd(rng, n, low=1.0, high=5.0):
    Qo, _ = np.linalg.qr(rng.standard_normal((n, n)))
    return (Qo * rng.uniform(low, high, n)) @ Qo.T


def numpy_rollout(A, B, x0, U):
    X = np.empty((len(U) + 1, len(x0)))
    X[0] = x0
    UB = U @ B.T
    for t in range(len(U)):
        X[t + 1] = A @ X[t] + UB[t]
    return X


def numpy_quad_gd(H, b, x0, lr, max_iter, tol):
    x = x0.copy()
    history = np.zeros(max_iter + 1)
    history[0] = b @ x + 0.5 * (x @ (H @ x))
    for k in range(1, max_iter + 1):
        g = b + H @ x
        if tol >= np.max(np.abs(g)):
            return x, history, k - 1, True
        s = -lr * g
        x = x + s
        history[k] = b @ x + 0.5 * (x @ (H @ x))
        if tol >= np.max(np.abs(s)):
            return x, history, k, True
    return x, history, max_iter, False


def python_jacobian(func, x, u, eps=1e-5):
    fx = np.asarray(func(x, u), dtype=float).reshape(-1)
    A = np.empty((len(fx), len(x)))
    B = np.empty((len(fx), len(u)))
    dx, du = np.zeros(len(x)), np.zeros(len(u))
    for i in range(len(x)):
        dx[:] = 0.0
        dx[i] = eps
        A[:, i] = (np.asarray(func(x + dx, u), dtype=float).reshape(-1)
                   - np.asarray(func(x - dx, u), dtype=float).reshape(-1)) / (2 * eps)
    for j in range(len(u)):
        du[:] = 0.0
        du[j] = eps
        B[:, j] = (np.asarray(func(x, u + du), dtype=float).reshape(-1)
                   - np.asarray(func(x, u - du), dtype=float).reshape(-1)) / (2 * eps)
    return A, B


def python_euler_rollout(func, x0, U, dt):
    x = np.asarray(x0, dtype=float).reshape(-1)
    U_arr = np.asarray(U, dtype=float)
    states = [x.copy()]
    for t in range(len(U_arr)):
        u = np.asarray(U_arr[t], dtype=float).reshape(-1)
        dx = np.asarray(func(x, u), dtype=float).reshape(-1)
        x = np.asarray(x + (dt * dx), dtype=float).reshape(-1)
        states.append(x.copy())
    return np.asarray(states)


def einsum_cost(X, U, Q, R, Qf, x_ref):
    T = len(U)
    dX = X[:T] - x_ref[:T]
    dT = X[T] - x_ref[T]
    return (np.einsum("ti,ij,tj->", dX, Q, dX) + np.einsum("ti,ij,tj->", U, R, U)
            + dT @ Qf @ dT)


def cases():
    import _convex_descent as cd
    import _plant_rollout as pr

    from zephalux.control import _rollout_costs as rc

    rng = np.random.default_rng(0)
    A, B = _plant(rng)
    x0 = rng.standard_normal(N)
    U = rng.standard_normal((ROLLOUT_STEPS, M))

    H = _spd(rng, GD_N)
    b = rng.standard_normal(GD_N)
    gx0 = rng.standard_normal(GD_N)
    assert cd.quad_gd(H, b, gx0, GD_LR, GD_ITER, GD_TOL)[2] == GD_ITER

    Ac, Bc = A.copy(), B.copy()

    def dynamics(x, u):
        return -0.5 * x + Ac @ x * 0.1 + Bc @ u

    xc, uc = rng.standard_normal(N), rng.standard_normal(M)
    Uc = rng.standard_normal((CALLABLE_STEPS, M))

    Q, R, Qf = _spd(rng, N), _spd(rng, M), _spd(rng, N)
    X = rng.standard_normal((COST_STEPS + 1, N))
    Ucost = rng.standard_normal((COST_STEPS, M))
    x_ref = rng.standard_normal((COST_STEPS + 1, N))

    return [
        Case("linear_rollout", f"n={N} m={M} T={ROLLOUT_STEPS}", lambda: pr.linear_rollout(A, B, x0, U),
             {"numpy loop A@x + (U@B.T)[t]": lambda: numpy_rollout(A, B, x0, U)}),
        Case("quad_gd", f"n={GD_N} iters={GD_ITER}", lambda: cd.quad_gd(H, b, gx0, GD_LR, GD_ITER, GD_TOL),
             {"numpy loop": lambda: numpy_quad_gd(H, b, gx0, GD_LR, GD_ITER, GD_TOL)}),
        Case("finite_difference_jacobian", f"n={N} m={M} (33 calls)",
             lambda: rc.finite_difference_jacobian(dynamics, xc, uc),
             {"python loop": lambda: python_jacobian(dynamics, xc, uc)}),
        Case("rollout_dynamics (Euler)", f"n={N} m={M} T={CALLABLE_STEPS}",
             lambda: rc.rollout_dynamics(dynamics, xc, Uc, DT),
             {"python loop": lambda: python_euler_rollout(dynamics, xc, Uc, DT)}),
        Case("quadratic_trajectory_cost", f"n={N} m={M} T={COST_STEPS}",
             lambda: rc.quadratic_trajectory_cost(X, Ucost, Q, R, Qf, x_ref),
             {"np.einsum over the steps": lambda: einsum_cost(X, Ucost, Q, R, Qf, x_ref)}),
    ]
