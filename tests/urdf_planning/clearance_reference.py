"""Brute-force NumPy reference for _clearance_probe: every (element, obstacle)
pair of every sample, computed with the same operations in the same order as
the module (sums from 0.0 over coordinates 0, 1, 2), without any broad phase.

pair_clearances() returns (n_samples, n_obstacles, n_points + n_segments) raw
clearances; flattening the last two axes row-major gives the visiting order
(obstacles, then within one obstacle all points, then all segments)."""
import numpy as np

EPS = 1e-12


def _sumsq(x):
    s = np.zeros(x.shape[:-1])
    for i in range(x.shape[-1]):
        s = s + x[..., i] * x[..., i]
    return s


def _dot(x, y):
    s = np.zeros(np.broadcast_shapes(x.shape, y.shape)[:-1])
    for i in range(x.shape[-1]):
        s = s + x[..., i] * y[..., i]
    return s


def _clamp(x):
    x = np.where(x > 1.0, 1.0, x)
    return np.where(x > 0.0, x, 0.0)


def point_segment_distance(p, a, b):
    with np.errstate(invalid="ignore", divide="ignore"):
        u = b - a
        w = p - a
        L = _sumsq(u)
        t = _clamp(_dot(w, u) / L)
        projected = np.sqrt(_sumsq(w - t[..., None] * u))
        return np.where(L == 0.0, np.sqrt(_sumsq(w)), projected)


def box_point(p, lo, hi):
    e = lo - p
    above = p - hi
    e = np.where(above > e, above, e)
    e = np.where(0.0 > e, 0.0, e)
    inside = np.all((lo <= p) & (p <= hi), axis=-1)
    from_lo, to_hi = p - lo, hi - p
    v = np.where(to_hi < from_lo, to_hi, from_lo)
    depth = np.min(v, axis=-1)
    return np.where(inside, -depth, np.sqrt(_sumsq(e)))


def capsule_segment_distance(a, b, A, B):
    with np.errstate(invalid="ignore", divide="ignore"):
        u, v, w = b - a, B - A, a - A
        uu, vv, vw = _sumsq(u), _sumsq(v), _dot(v, w)
        uw, uv = _dot(u, w), _dot(v, u)
        D = vv * uu - uv * uv
        # general case
        s = np.where(D <= EPS, 0.0, _clamp((uv * vw - uw * vv) / D))
        t = (uv * s + vw) / vv
        low, high = t < 0.0, t > 1.0
        s = np.where(low, _clamp(-uw / uu), np.where(high, _clamp((uv - uw) / uu), s))
        t = np.where(low, 0.0, np.where(high, 1.0, t))
        # only the axis is a point
        axis_point = vv <= EPS
        s = np.where(axis_point, _clamp(-uw / uu), s)
        t = np.where(axis_point, 0.0, t)
        # only the chain segment is a point
        chain_point = uu <= EPS
        s = np.where(chain_point, 0.0, s)
        t = np.where(chain_point, _clamp(vw / vv), t)
        diff = (s[..., None] * u + w) - t[..., None] * v
        dist = np.sqrt(_sumsq(diff))
        return np.where(chain_point & axis_point, np.sqrt(_sumsq(w)), dist)


def point_clearance(p, row, kind, k):
    p = p[..., :k]
    if kind == 0:
        return np.sqrt(_sumsq(p - row[:k])) - row[3]
    if kind == 1:
        return box_point(p, row[:k], row[3:3 + k])
    return point_segment_distance(p, row[:k], row[3:3 + k]) - row[6]


def segment_clearance(a, b, row, kind, k, box_samples):
    a, b = a[..., :k], b[..., :k]
    if kind == 0:
        return point_segment_distance(row[:k], a, b) - row[3]
    if kind == 2:
        return capsule_segment_distance(a, b, row[:k], row[3:3 + k]) - row[6]
    best = np.full(a.shape[:-1], np.inf)
    for j in range(box_samples):
        tau = float(j) / float(box_samples - 1)
        c = box_point((b - a) * tau + a, row[:k], row[3:3 + k])
        best = np.where(c < best, c, best)
    return best


def pair_clearances(points, types, dims, params, box_samples=25):
    points = np.asarray(points, dtype=np.float64)
    n_samples, n_points, _ = points.shape
    n_seg = max(n_points - 1, 0)
    out = np.empty((n_samples, len(types), n_points + n_seg))
    for o, (kind, k) in enumerate(zip(types, dims)):
        row = np.asarray(params[o], dtype=np.float64)
        out[:, o, :n_points] = point_clearance(points, row, kind, k)
        if n_seg:
            out[:, o, n_points:] = segment_clearance(points[:, :-1], points[:, 1:], row, kind, k,
                                                     box_samples)
    return out


def element_of(flat_index, n_points):
    """(kind, index, obstacle) of a position in the visiting order."""
    n_elem = 2 * n_points - 1
    o, e = divmod(int(flat_index), n_elem)
    return (1, e, o) if e < n_points else (2, e - n_points, o)


def summary(points, types, dims, params, link_radius=0.0, box_samples=25):
    """The five summary arrays from the brute force (first minimum wins)."""
    c = pair_clearances(points, types, dims, params, box_samples)
    n_samples, _, n_elem = c.shape
    n_points = np.asarray(points).shape[1]
    flat = c.reshape(n_samples, -1) - link_radius
    result = (np.full(n_samples, np.inf), np.zeros(n_samples, bool), np.zeros(n_samples, np.int8),
              np.full(n_samples, -1, np.int64), np.full(n_samples, -1, np.int64))
    for s in range(n_samples):
        if flat.shape[1] == 0 or np.isnan(flat[s]).all():
            continue
        i = int(np.nanargmin(flat[s]))
        result[0][s] = flat[s, i]
        result[1][s] = flat[s, i] <= 0
        result[2][s], result[3][s], result[4][s] = element_of(i, n_points)
    return result


def contacts(points, types, dims, params, link_radius=0.0, box_samples=25):
    """Per sample the list of (kind, index, obstacle, adjusted clearance) of
    every contact in visiting order."""
    c = pair_clearances(points, types, dims, params, box_samples)
    n_points = np.asarray(points).shape[1]
    flat = c.reshape(c.shape[0], -1) - link_radius
    return [[element_of(i, n_points) + (row[i],) for i in np.flatnonzero(row <= 0)] for row in flat]


def random_obstacles(rng, n, d, kinds=(0, 1, 2), scale=1.0):
    """n obstacles of the given kinds with k in 1..d and unused columns filled
    with garbage (they must never be read)."""
    types = rng.choice(kinds, n).astype(np.int8)
    dims = rng.integers(1, d + 1, n).astype(np.int8)
    params = rng.uniform(-50, 50, (n, 7))
    for o in range(n):
        k = dims[o]
        centre = rng.uniform(-1, 1, 3) * scale
        if types[o] == 0:
            params[o, :k] = centre[:k]
            params[o, 3] = rng.uniform(0.05, 0.4) * scale
        elif types[o] == 1:
            half = rng.uniform(0.05, 0.4, 3) * scale
            params[o, :k] = (centre - half)[:k]
            params[o, 3:3 + k] = (centre + half)[:k]
        else:
            axis = rng.uniform(-0.3, 0.3, 3) * scale
            params[o, :k] = centre[:k]
            params[o, 3:3 + k] = (centre + axis)[:k]
            params[o, 6] = rng.uniform(0.03, 0.2) * scale
    return types, dims, params


def random_walks(rng, n_samples, n_points, d, step=0.15, start=0.8):
    p = np.empty((n_samples, n_points, d))
    p[:, :1] = rng.uniform(-start, start, (n_samples, 1, d))
    if n_points > 1:
        p[:, 1:] = rng.normal(0.0, step, (n_samples, n_points - 1, d))
    return np.cumsum(p, axis=1)
