"""Batched chain clearance against a vectorised NumPy brute force over every
segment and obstacle (the same minimum, every pair computed), and, when it is
installed, python-fcl distance queries between the chain's capsules and the
obstacles, one broad-phase query per configuration on a small subset."""
import numpy as np

from harness import Case

N_SAMPLES = 20_000
N_POINTS = 8
N_OBSTACLES = 30
LINK_RADIUS = 0.02
BOX_SAMPLES = 25
FCL_SAMPLES = 500
CHUNK = 2_000  # samples per NumPy block, to bound the peer's memory


def _chains(rng):
    start = rng.uniform(-0.8, 0.8, (N_SAMPLES, 1, 3))
    steps = rng.normal(0.0, 0.15, (N_SAMPLES, N_POINTS - 1, 3))
    return np.cumsum(np.concatenate([start, steps], axis=1), axis=1)


def _unit(rng, n):
    v = rng.standard_normal((n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def _obstacles(rng, kinds):
    """Obstacle table (k = 3) of the given kind codes in order."""
    n = len(kinds)
    params = np.zeros((n, 7))
    centre = rng.uniform(-1.0, 1.0, (n, 3))
    direction = _unit(rng, n)
    for o, kind in enumerate(kinds):
        if kind == 0:
            params[o, :3], params[o, 3] = centre[o], rng.uniform(0.05, 0.2)
        elif kind == 1:
            half = rng.uniform(0.05, 0.2, 3)
            params[o, :3], params[o, 3:6] = centre[o] - half, centre[o] + half
        else:
            params[o, :3] = centre[o]
            params[o, 3:6] = centre[o] + rng.uniform(0.2, 0.5) * direction[o]
            params[o, 6] = rng.uniform(0.03, 0.1)
    return np.asarray(kinds, np.int8), np.full(n, 3, np.int8), params


# ---- vectorised NumPy brute force ------------------------------------------------

def _clamp(x):
    return np.clip(x, 0.0, 1.0)


def _segment_sphere(a, u, uu, c, r):
    """(S, M, N) clearances of segments a + t u to spheres."""
    w = c[None, None] - a[:, :, None]
    t = _clamp(np.einsum("smnk,smk->smn", w, u) / uu[..., None])
    return np.linalg.norm(w - t[..., None] * u[:, :, None], axis=-1) - r


def _segment_capsule(a, u, uu, A, B, r):
    """(S, M, N) clearances of segments to capsules (closest points of two segments)."""
    v = B - A                                           # (N, 3)
    vv = np.einsum("nk,nk->n", v, v)
    w = a[:, :, None] - A[None, None]                   # (S, M, N, 3)
    uv = np.einsum("smk,nk->smn", u, v)
    uw = np.einsum("smk,smnk->smn", u, w)
    vw = np.einsum("nk,smnk->smn", v, w)
    D = vv * uu[..., None] - uv * uv
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.where(D <= 1e-12, 0.0, _clamp((uv * vw - uw * vv) / D))
        t = (uv * s + vw) / vv
        s = np.where(t < 0.0, _clamp(-uw / uu[..., None]),
                     np.where(t > 1.0, _clamp((uv - uw) / uu[..., None]), s))
        t = _clamp(t)
    diff = (s[..., None] * u[:, :, None] + w) - t[..., None] * v
    return np.linalg.norm(diff, axis=-1) - r


def _point_box(q, lo, hi):
    """(..., N) signed clearances of points q (..., 3) to boxes."""
    q = q[..., None, :]
    e = np.maximum(np.maximum(lo - q, q - hi), 0.0)
    inside = np.all((lo <= q) & (q <= hi), axis=-1)
    depth = np.min(np.minimum(q - lo, hi - q), axis=-1)
    return np.where(inside, -depth, np.linalg.norm(e, axis=-1))


def numpy_clearance(points, types, params, link_radius, box_samples=BOX_SAMPLES):
    """Minimum clearance per chain over every segment and obstacle."""
    sph, box, cap = (np.flatnonzero(types == k) for k in (0, 1, 2))
    out = np.empty(len(points))
    tau = np.linspace(0.0, 1.0, box_samples)
    for begin in range(0, len(points), CHUNK):
        p = points[begin:begin + CHUNK]
        a, u = p[:, :-1], p[:, 1:] - p[:, :-1]
        uu = np.einsum("smk,smk->sm", u, u)
        best = np.full(len(p), np.inf)
        if len(sph):
            best = np.minimum(best, _segment_sphere(a, u, uu, params[sph, :3],
                                                    params[sph, 3]).min(axis=(1, 2)))
        if len(cap):
            best = np.minimum(best, _segment_capsule(a, u, uu, params[cap, :3], params[cap, 3:6],
                                                     params[cap, 6]).min(axis=(1, 2)))
        if len(box):
            q = u[:, :, None] * tau[:, None] + a[:, :, None]          # (S, M, T, 3)
            best = np.minimum(best, _point_box(q, params[box, :3],
                                               params[box, 3:6]).min(axis=(1, 2, 3)))
        out[begin:begin + CHUNK] = best - link_radius
    return out


# ---- python-fcl ------------------------------------------------------------------

def _fcl_scene(types, params):
    """The obstacles as fcl objects in one broad-phase manager, and a function
    that gives the minimum distance of one chain to them."""
    import fcl

    def capsule(a, b, r):
        axis = b - a
        length = float(np.linalg.norm(axis))
        z = axis / length
        x = np.cross(z, [1.0, 0.0, 0.0] if abs(z[0]) < 0.9 else [0.0, 1.0, 0.0])
        x /= np.linalg.norm(x)
        R = np.column_stack([x, np.cross(z, x), z])
        return fcl.Capsule(r, length), fcl.Transform(R, (a + b) / 2)

    objects = []
    for kind, row in zip(types, params):
        if kind == 0:
            objects.append(fcl.CollisionObject(fcl.Sphere(row[3]), fcl.Transform(row[:3])))
        elif kind == 1:
            objects.append(fcl.CollisionObject(fcl.Box(*(row[3:6] - row[:3])),
                                               fcl.Transform((row[:3] + row[3:6]) / 2)))
        else:
            objects.append(fcl.CollisionObject(*capsule(row[:3], row[3:6], row[6])))
    scene = fcl.DynamicAABBTreeCollisionManager()
    scene.registerObjects(objects)
    scene.setup()

    def chain_distance(chain):
        links = [fcl.CollisionObject(*capsule(chain[j], chain[j + 1], LINK_RADIUS))
                 for j in range(len(chain) - 1)]
        manager = fcl.DynamicAABBTreeCollisionManager()
        manager.registerObjects(links)
        manager.setup()
        data = fcl.DistanceData()
        manager.distance(scene, data, fcl.defaultDistanceCallback)
        return data.result.min_distance

    return chain_distance


def cases():
    import _clearance_probe as cp

    rng = np.random.default_rng(0)
    points = _chains(rng)
    types, dims, params = _obstacles(rng, [0, 2] * (N_OBSTACLES // 2))
    mtypes, mdims, mparams = _obstacles(rng, [0, 1, 2] * (N_OBSTACLES // 3))
    lr = LINK_RADIUS

    # The peers compute the same minimum (checked here to rounding).
    ours = cp.chain_clearance_batch(points, types, dims, params, link_radius=lr)
    np.testing.assert_allclose(ours, numpy_clearance(points, types, params, lr), atol=1e-12)
    mixed = cp.chain_clearance_batch(points, mtypes, mdims, mparams, link_radius=lr)
    np.testing.assert_allclose(mixed, numpy_clearance(points, mtypes, mparams, lr), atol=1e-12)

    size = f"S={N_SAMPLES} P={N_POINTS} O={N_OBSTACLES}"
    brute = {"numpy brute force": lambda: numpy_clearance(points, types, params, lr)}
    brute_mixed = {"numpy brute force": lambda: numpy_clearance(points, mtypes, mparams, lr)}
    rows = [
        Case("chain_clearance_batch", size,
             lambda: cp.chain_clearance_batch(points, types, dims, params, link_radius=lr), brute),
        Case("chain_collision_free_batch", size,
             lambda: cp.chain_collision_free_batch(points, types, dims, params, clearance=0.05,
                                                   link_radius=lr), brute),
        Case("chain_collision_details_batch(max_hits=8)", size,
             lambda: cp.chain_collision_details_batch(points, types, dims, params, link_radius=lr,
                                                      max_hits=8), brute),
        Case("chain_clearance_batch (with boxes)", size + " boxes",
             lambda: cp.chain_clearance_batch(points, mtypes, mdims, mparams, link_radius=lr),
             brute_mixed),
    ]
    try:
        chain_distance = _fcl_scene(types, params)
    except ImportError:
        return rows
    subset = points[:FCL_SAMPLES]
    # fcl's distance between the link capsules and the obstacles is the same
    # clearance where nothing touches (fcl reports touching pairs differently).
    check = subset[:50]
    ref = cp.chain_clearance_batch(check, types, dims, params, link_radius=lr)
    got = np.array([chain_distance(c) for c in check])
    apart = ref > 1e-3
    np.testing.assert_allclose(got[apart], ref[apart], atol=1e-6)
    rows.append(Case("chain_clearance_batch", f"S={FCL_SAMPLES} P={N_POINTS} O={N_OBSTACLES}",
                     lambda: cp.chain_clearance_batch(subset, types, dims, params, link_radius=lr),
                     {"python-fcl per-sample distance": lambda: [chain_distance(c) for c in subset]}))
    return rows
