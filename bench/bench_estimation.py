"""Control and estimation: zephalux.control._riccati_gains against SciPy's
Riccati solver and the same recursion in NumPy, zephalux.estimation.
_gauss_update against filterpy's KalmanFilter (the same equations in NumPy
without it), zephalux.estimation._resampler against NumPy expressions."""
import numpy as np

from harness import Case

N, M, P_MEAS = 12, 4, 4
HORIZON = 200
KF_CALLS = 10_000
PARTICLES = 1_000_000


def _system():
    """A scaled orthogonal A of spectral radius 1.02, random B, SPD Q and R."""
    rng = np.random.default_rng(0)
    A = 1.02 * np.linalg.qr(rng.standard_normal((N, N)))[0]
    B = rng.standard_normal((N, M))
    G = rng.standard_normal((N, N))
    Q = G @ G.T / N + np.eye(N)
    G = rng.standard_normal((M, M))
    R = G @ G.T / M + np.eye(M)
    return A, B, Q, R


def _dare_iterations(A, B, Q, R, max_iter=1000, tol=1e-9):
    """How many fixed-point iterations solve_discrete_are runs."""
    P = Q.copy()
    for i in range(max_iter):
        BtP = B.T @ P
        K = np.linalg.solve(R + BtP @ B, BtP @ A)
        P_next = A.T @ P @ A - A.T @ P @ B @ K + Q
        if np.max(np.abs(P_next - P)) <= tol:
            return i + 1
        P = P_next
    return max_iter


def _numpy_lqr(A, B, Q, R, horizon):
    P = [None] * (horizon + 1)
    K = [None] * horizon
    P[horizon] = Q.copy()
    for t in range(horizon - 1, -1, -1):
        S = R + ((B.T @ P[t + 1]) @ B)
        K[t] = np.linalg.solve(S, (B.T @ P[t + 1]) @ A)
        P[t] = Q + ((A.T @ P[t + 1]) @ (A - (B @ K[t])))
    return K, P


class _FixedDraw:
    def random(self):
        return 0.37


def _kalman_cases():
    from zephalux.estimation import _gauss_update as gu

    rng = np.random.default_rng(1)
    F = 0.99 * np.linalg.qr(rng.standard_normal((N, N)))[0]
    B = rng.standard_normal((N, M))
    H = rng.standard_normal((P_MEAS, N))
    G = rng.standard_normal((N, N))
    Q = 0.01 * (G @ G.T / N + np.eye(N))
    G = rng.standard_normal((P_MEAS, P_MEAS))
    R = G @ G.T / P_MEAS + np.eye(P_MEAS)
    x0, P0 = rng.standard_normal(N), np.eye(N)
    u, z = rng.standard_normal(M), rng.standard_normal(P_MEAS)

    def ours_predict():
        x, P = x0, P0
        for _ in range(KF_CALLS):
            x, P = gu.kalman_predict(x, P, F, Q, B, u)

    def ours_update():
        x, P = x0, P0
        for _ in range(KF_CALLS):
            x, P = gu.kalman_update(x, P, z, H, R)

    try:
        from filterpy.kalman import KalmanFilter
    except ImportError:
        KalmanFilter = None
    if KalmanFilter is not None:
        kf = KalmanFilter(dim_x=N, dim_z=P_MEAS, dim_u=M)
        kf.F, kf.B, kf.H, kf.Q, kf.R = F, B, H, Q, R

        def reset():
            kf.x = x0.reshape(-1, 1).copy()
            kf.P = P0.copy()

        def peer_predict():
            reset()
            for _ in range(KF_CALLS):
                kf.predict(u=u)

        def peer_update():
            reset()
            for _ in range(KF_CALLS):
                kf.update(z)

        name = "filterpy KalmanFilter"
    else:
        uc, zc = u.reshape(-1, 1), z.reshape(-1, 1)
        eye = np.eye(N)

        def peer_predict():
            x, P = x0.reshape(-1, 1), P0
            for _ in range(KF_CALLS):
                x = F @ x + B @ uc
                P = F @ P @ F.T + Q

        def peer_update():
            x, P = x0.reshape(-1, 1), P0
            for _ in range(KF_CALLS):
                y = zc - H @ x
                S = H @ P @ H.T + R
                K = np.linalg.solve(S, (P @ H.T).T).T
                x = x + K @ y
                P = (eye - K @ H) @ P

        name = "numpy equations"
    size = f"n={N} m={M} p={P_MEAS}, {KF_CALLS} calls"
    return [
        Case("kalman_predict(x, P, F, Q, B, u)", size, ours_predict, {f"{name}.predict(u)": peer_predict}),
        Case("kalman_update(x, P, z, H, R)", size, ours_update, {f"{name}.update(z)": peer_update}),
    ]


def cases():
    import scipy.linalg

    from zephalux.control import _riccati_gains as rg
    from zephalux.estimation import _resampler as rs

    A, B, Q, R = _system()
    iterations = _dare_iterations(A, B, Q, R)
    out = [
        Case("solve_discrete_are(A, B, Q, R)", f"n={N} m={M}, {iterations} iter",
             lambda: rg.solve_discrete_are(A, B, Q, R),
             {"scipy solve_discrete_are": lambda: scipy.linalg.solve_discrete_are(A, B, Q, R)}),
        Case("finite_horizon_lqr(A, B, Q, R, 200)", f"n={N} m={M} T={HORIZON}",
             lambda: rg.finite_horizon_lqr(A, B, Q, R, HORIZON),
             {"numpy recursion": lambda: _numpy_lqr(A, B, Q, R, HORIZON)}),
    ]
    out += _kalman_cases()

    w = np.random.default_rng(2).random(PARTICLES)
    resampled = w.copy()  # normalised in place by every call
    draw = _FixedDraw()

    def numpy_systematic():
        c = np.cumsum(w / w.sum())
        grid = (np.arange(PARTICLES) + 0.37) * (1.0 / PARTICLES)
        return np.minimum(np.searchsorted(c, grid, side="left"), PARTICLES - 1)

    out += [
        Case("normalize_weights(w)", f"n={PARTICLES}", lambda: rs.normalize_weights(w),
             {"numpy w / w.sum()": lambda: w / w.sum()}),
        Case("systematic_resample(w, rng)", f"n={PARTICLES}", lambda: rs.systematic_resample(resampled, draw),
             {"numpy searchsorted(cumsum)": numpy_systematic}),
    ]
    return out
