"""Quintic retiming, trajectory sampling and peak values against vectorised
NumPy and SciPy's CubicHermiteSpline."""
import numpy as np

from harness import Case

K_A = 10.0 / np.sqrt(3.0)


def numpy_durations(path, vmax, amax, jmax, minimum_duration):
    R = np.abs(np.diff(path, axis=0))
    T = np.maximum((R * 1.875) / vmax, np.sqrt((R * K_A) / amax))
    T = np.maximum(T, np.cbrt((R * 60.0) / jmax)).max(axis=1)
    return np.maximum(T, minimum_duration)


def numpy_samples(q, T, K, kind="quintic", jerk=False):
    """All samples on a (segments, K, joints) grid, the shared boundary samples
    then dropped."""
    u = np.arange(K, dtype=float) / (K - 1)
    u2 = u * u
    u3 = u2 * u
    if kind == "cubic":
        s, pv, pa = u2 * 3.0 - (u3 + u3), u * 6.0 - u2 * 6.0, 6.0 - u * 12.0
    else:
        u4 = u3 * u
        u5 = u4 * u
        s = (u3 * 10.0 - u4 * 15.0) + u5 * 6.0
        pv = (u2 * 30.0 - u3 * 60.0) + u4 * 30.0
        pa = (u * 60.0 - u2 * 180.0) + u3 * 120.0
    Tc = T[:, None]
    T2 = Tc * Tc
    d = np.diff(q, axis=0)[:, None, :]
    start = np.concatenate([[0.0], np.cumsum(T)[:-1]])
    keep = np.ones((len(T), K), dtype=bool)
    keep[1:, 0] = False
    time = (u * Tc + start[:, None])[keep]
    position = (d * s[None, :, None] + q[:-1, None, :])[keep]
    velocity = (d * (pv / Tc)[:, :, None])[keep]
    acceleration = (d * (pa / T2)[:, :, None])[keep]
    if not jerk:
        return time, position, velocity, acceleration
    pj = (60.0 - u * 360.0) + u2 * 360.0
    return time, position, velocity, acceleration, (d * (pj / (T2 * Tc))[:, :, None])[keep]


def cases():
    import _quintic_schedule as qs
    from scipy.interpolate import CubicHermiteSpline

    rng = np.random.default_rng(0)
    n_joints = 7

    # Retiming: 50 waypoints, all three limits, 101 samples per segment.
    path = np.cumsum(rng.uniform(-0.5, 0.5, (50, n_joints)), axis=0)
    vmax = rng.uniform(1.0, 2.0, n_joints)
    amax = rng.uniform(2.0, 4.0, n_joints)
    jmax = rng.uniform(5.0, 10.0, n_joints)

    def numpy_retime():
        T = numpy_durations(path, vmax, amax, jmax, 0.001)
        return numpy_samples(path, T, 101, jerk=True) + (T,)

    # Sampling: 1000 segments, 100 samples per segment.
    q = np.cumsum(rng.uniform(-0.5, 0.5, (1001, n_joints)), axis=0)
    T = rng.uniform(0.5, 2.0, 1000)
    K = 100
    t_eval = qs.sample_joint_trajectory_segments(q, T, K, "cubic")[0]
    knots = np.concatenate([[0.0], np.cumsum(T)])

    def scipy_cubic():
        spline = CubicHermiteSpline(knots, q, np.zeros_like(q))
        return spline(t_eval), spline(t_eval, 1), spline(t_eval, 2)

    values = rng.standard_normal((100_000, n_joints, 3))

    return [
        Case("retime_quintic_path(K=101, 3 limits)", "50 pts x 7 joints",
             lambda: qs.retime_quintic_path(path, vmax, amax, jmax, 101),
             {"numpy durations + samples": numpy_retime}),
        Case("sample_joint_trajectory_segments quintic", "1000 seg K=100 7 j",
             lambda: qs.sample_joint_trajectory_segments(q, T, K, "quintic"),
             {"numpy formulas": lambda: numpy_samples(q, T, K)}),
        Case("sample_joint_trajectory_segments cubic", "1000 seg K=100 7 j",
             lambda: qs.sample_joint_trajectory_segments(q, T, K, "cubic"),
             {"scipy CubicHermiteSpline": scipy_cubic}),
        Case("trajectory_peaks_batch", "100000 x 7 x 3",
             lambda: qs.trajectory_peaks_batch(values),
             {"np.abs(values).max(axis=0).T": lambda: np.abs(values).max(axis=0).T}),
    ]
