"""NumPy references for the _quintic_schedule tests: the segment durations in
closed form and the sampling formulas with the module's operation order, so
that results can be compared bit for bit."""
import math

import numpy as np
from scipy.interpolate import BPoly, CubicHermiteSpline

K_A = 10.0 / np.sqrt(3.0)

# The C library's cube root, which the module calls. NumPy's own np.cbrt runs
# SIMD loops on some processors whose results differ from it in the last bit.
c_cbrt = np.frompyfunc(math.cbrt, 1, 1)


def ref_durations(path, vmax, amax=None, jmax=None, minimum_duration=0.001):
    """max(minimum_duration, 1.875 R / v, sqrt(k_a R / a), cbrt(60 R / j)) per segment."""
    R = np.abs(np.diff(np.asarray(path, float), axis=0))
    bounds = [np.full(len(R), float(minimum_duration)), ((R * 1.875) / vmax).max(axis=1)]
    if amax is not None:
        bounds.append(np.sqrt((R * K_A) / amax).max(axis=1))
    if jmax is not None:
        bounds.append(c_cbrt((R * 60.0) / jmax).astype(float).max(axis=1))
    return np.maximum.reduce(bounds)


def ref_samples(q, durations, K, kind="quintic", jerk=False):
    """(time, position, velocity, acceleration[, jerk]) by the blend formulas,
    segment l sampled at u = k / (K - 1), the first sample of every segment after
    the first dropped."""
    q = np.asarray(q, float)
    T = np.asarray(durations, float)[:, None, None]
    u = np.arange(K, dtype=float) / (K - 1) if K > 1 else np.zeros(1)
    u = u[None, :, None]
    u2 = u * u
    u3 = u2 * u
    if kind == "cubic":
        s = u2 * 3.0 - (u3 + u3)
        sv = (u * 6.0 - u2 * 6.0) / T
        sa = (6.0 - u * 12.0) / (T * T)
        sj = None
    else:
        u4 = u3 * u
        u5 = u4 * u
        s = (u3 * 10.0 - u4 * 15.0) + u5 * 6.0
        sv = ((u2 * 30.0 - u3 * 60.0) + u4 * 30.0) / T
        sa = ((u * 60.0 - u2 * 180.0) + u3 * 120.0) / (T * T)
        sj = ((60.0 - u * 360.0) + u2 * 360.0) / ((T * T) * T)
    start = np.concatenate([[0.0], np.cumsum(T[:, 0, 0])[:-1]])[:, None]
    d = (q[1:] - q[:-1])[:, None, :]
    out = [u[..., 0] * T[..., 0] + start, d * s + q[:-1, None, :], d * sv, d * sa]
    if jerk:
        out.append(d * sj)

    def flatten(a):
        return np.concatenate([a[0], a[1:, 1:].reshape((-1,) + a.shape[2:])])
    return tuple(flatten(np.broadcast_to(a, a.shape)) for a in out)


def knots(durations):
    return np.concatenate([[0.0], np.cumsum(durations)])


def quintic_oracle(q, durations):
    """Per joint, the piecewise quintic with zero first and second derivative
    at every waypoint."""
    x = knots(durations)
    return [BPoly.from_derivatives(x, [[v, 0.0, 0.0] for v in q[:, m]]) for m in range(q.shape[1])]


def cubic_oracle(q, durations):
    """Per joint, the piecewise cubic with zero slope at every waypoint."""
    x = knots(durations)
    return [CubicHermiteSpline(x, q[:, m], np.zeros(len(x))) for m in range(q.shape[1])]


def evaluate(polys, t, nu):
    return np.stack([p(t, nu) for p in polys], axis=1)
