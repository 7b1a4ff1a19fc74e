"""Independent references for the URDF path tests.

Plain Python floats with math.cos / math.sin, every sum and product in the
order the module documents (4x4 products summed left to right over their four
terms, dot products (x + y) + z, ...), so the results can be compared bit for
bit. The mass matrix here forms the rotational term of every column from its
angular Jacobian, zero for a prismatic joint, rather than skipping it.
"""
import math

import numpy as np

FIXED, REVOLUTE, PRISMATIC = 0, 1, 2


def random_path(rng, codes, scale_axes=True):
    """A path with the given joint codes: random origins, roll-pitch-yaw and
    axes of random direction and length."""
    n = len(codes)
    axis = rng.standard_normal((n, 3))
    if scale_axes:
        axis *= rng.uniform(0.2, 3.0, (n, 1))
    return dict(origin_xyz=rng.uniform(-0.5, 0.5, (n, 3)),
                origin_rpy=rng.uniform(-np.pi, np.pi, (n, 3)),
                axis=axis.reshape(n, 3),
                joint_type=np.asarray(codes, dtype=np.int8).reshape(n))


def random_mass_model(rng, n):
    """Positive masses, small centres of mass, symmetric positive definite inertias."""
    B = rng.standard_normal((n, 3, 3))
    return dict(masses=rng.uniform(0.5, 3.0, n), center_of_mass=rng.uniform(-0.2, 0.2, (n, 3)),
                inertias=B @ B.transpose(0, 2, 1) * 0.05 + np.eye(3) * 0.01)


def random_transform(rng):
    T = np.eye(4)
    T[:3, :3] = np.linalg.qr(rng.standard_normal((3, 3)))[0]
    T[:3, 3] = rng.uniform(-0.5, 0.5, 3)
    return T


def n_active(path):
    return int(np.count_nonzero(np.asarray(path["joint_type"])))


def path_args(path):
    return tuple(path[k] for k in ("origin_xyz", "origin_rpy", "axis", "joint_type"))


def matmul4(A, B):
    return [[((A[i][0] * B[0][k] + A[i][1] * B[1][k]) + A[i][2] * B[2][k]) + A[i][3] * B[3][k]
             for k in range(4)] for i in range(4)]


def identity4():
    return [[1.0 if i == k else 0.0 for k in range(4)] for i in range(4)]


def origin_transform(xyz, rpy):
    r, p, y = (float(v) for v in rpy)
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    return [[cy * cp, (cy * sp) * sr - sy * cr, (cy * sp) * cr + sy * sr, float(xyz[0])],
            [sy * cp, (sy * sp) * sr + cy * cr, (sy * sp) * cr - cy * sr, float(xyz[1])],
            [-sp, cp * sr, cp * cr, float(xyz[2])],
            [0.0, 0.0, 0.0, 1.0]]


def _norm(v):
    return math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])


def motion(code, k, qi):
    M = identity4()
    kx, ky, kz = k
    if code == REVOLUTE:
        c, s = math.cos(qi), math.sin(qi)
        w = 1.0 - c
        M[0][:3] = [kx * kx * w + c, kx * ky * w - s * kz, s * ky + kz * kx * w]
        M[1][:3] = [s * kz + ky * kx * w, ky * ky * w + c, kz * ky * w - s * kx]
        M[2][:3] = [kz * kx * w - s * ky, s * kx + kz * ky * w, kz * kz * w + c]
    else:
        M[0][3], M[1][3], M[2][3] = qi * kx, qi * ky, qi * kz
    return M


def walk(path, q, base=None, tool=None):
    """E, the frames F_0 .. F_p (and F_(p+1) with a tool), and per active joint
    its origin o_i and world axis z_i, for one configuration."""
    T = identity4() if base is None else [[float(v) for v in row] for row in np.asarray(base)]
    frames = [T]
    origins, axes = [], []
    i = 0
    for j in range(len(path["joint_type"])):
        P = matmul4(T, origin_transform(path["origin_xyz"][j], path["origin_rpy"][j]))
        code = int(path["joint_type"][j])
        M = identity4()
        if code != FIXED:
            origins.append([P[0][3], P[1][3], P[2][3]])
            a = [float(v) for v in path["axis"][j]]
            n = _norm(a)
            u = [a[0] / n, a[1] / n, a[2] / n]
            axes.append([(P[r][0] * u[0] + P[r][1] * u[1]) + P[r][2] * u[2] for r in range(3)])
            nu = _norm(u)
            M = motion(code, [u[0] / nu, u[1] / nu, u[2] / nu], float(q[i]))
            i += 1
        T = matmul4(P, M)
        frames.append(T)
    if tool is not None:
        T = matmul4(T, [[float(v) for v in row] for row in np.asarray(tool)])
        frames.append(T)
    return T, frames, origins, axes


def forward_kinematics(path, q, base=None, tool=None):
    return np.array(walk(path, q, base, tool)[0])


def chain_positions(path, q, base=None, tool=None):
    return np.array([[F[0][3], F[1][3], F[2][3]] for F in walk(path, q, base, tool)[1]])


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def jacobian(path, q, base=None, tool=None):
    E, _, origins, axes = walk(path, q, base, tool)
    pe = [E[0][3], E[1][3], E[2][3]]
    codes = [int(c) for c in path["joint_type"] if c != FIXED]
    J = np.zeros((6, len(codes)))
    for i, code in enumerate(codes):
        z = axes[i]
        if code == REVOLUTE:
            d = [pe[c] - origins[i][c] for c in range(3)]
            J[:3, i] = cross(z, d)
            J[3:, i] = z
        else:
            J[:3, i] = z
    return J


def _world_inertia(F, I):
    A = [[0.0] * 3 for _ in range(3)]
    for r in range(3):
        for c in range(3):
            s = 0.0
            for a in range(3):
                for b in range(3):
                    s = s + (float(I[a][b]) * F[r][a]) * F[c][b]
            A[r][c] = s
    return A


def mass_and_gravity(path, model, q, gravity, base=None):
    """Symmetrised M and g of one configuration."""
    _, frames, origins, axes = walk(path, q, base)
    codes = [int(c) for c in path["joint_type"]]
    active = [c for c in codes if c != FIXED]
    a = len(active)
    M = [[0.0] * a for _ in range(a)]
    g = [0.0] * a
    grav = [float(v) for v in gravity]
    L = 0
    for j, code in enumerate(codes):
        if code != FIXED:
            L += 1
        F = frames[j + 1]
        cx, cy, cz = (float(v) for v in model["center_of_mass"][j])
        cw = [((F[r][0] * cx + F[r][3]) + F[r][1] * cy) + F[r][2] * cz for r in range(3)]
        m = float(model["masses"][j])
        Jv, Jw = [], []
        for l in range(L):
            z = axes[l]
            if active[l] == REVOLUTE:
                Jv.append(cross(z, [cw[c] - origins[l][c] for c in range(3)]))
                Jw.append(z)
            else:
                Jv.append(z)
                Jw.append([0.0, 0.0, 0.0])
        for l in range(L):
            g[l] = g[l] - dot(Jv[l], grav) * m
        A = _world_inertia(F, model["inertias"][j])
        for v in range(L):
            for i in range(L):
                rot = 0.0
                for r in range(3):
                    for c in range(3):
                        rot = rot + (A[r][c] * Jw[v][r]) * Jw[i][c]
                M[v][i] = (dot(Jv[i], Jv[v]) * m + rot) + M[v][i]
    for r in range(a):
        for c in range(r + 1, a):
            M[r][c] = M[c][r] = (M[c][r] + M[r][c]) * 0.5
    return np.array(M).reshape(a, a), np.array(g)


def coriolis(path, model, q, qd, eps, base=None):
    a = len(q)
    D = []
    for i in range(a):
        qp = [float(v) for v in q]
        qm = list(qp)
        qp[i] = qp[i] + eps
        qm[i] = qm[i] - eps
        Mp = mass_and_gravity(path, model, qp, [0.0, 0.0, 0.0], base)[0]
        Mm = mass_and_gravity(path, model, qm, [0.0, 0.0, 0.0], base)[0]
        D.append([[(Mp[j][k] - Mm[j][k]) / (eps + eps) for k in range(a)] for j in range(a)])
    c = [0.0] * a
    for i in range(a):
        for j in range(a):
            for k in range(a):
                c[i] = ((((D[j][i][k] + D[k][i][j]) - D[i][j][k]) * 0.5) * float(qd[j])) * float(qd[k]) + c[i]
    return np.array(c)


def newton_euler(path, model, q, qd, qdd, gravity, base=None):
    """Joint efforts of one configuration by the world-frame Newton-Euler pass."""
    _, frames, _, axes = walk(path, q, base)
    codes = [int(c) for c in path["joint_type"]]
    a = len(axes)
    tau = [0.0] * a
    w, al = [0.0] * 3, [0.0] * 3
    acc = [-float(v) for v in gravity]
    Fs, Ns, steps, index = [], [], [], []
    i = 0
    for j, code in enumerate(codes):
        F = frames[j + 1]
        prev = frames[j]
        r = [F[c][3] - prev[c][3] for c in range(3)]
        t1, t2 = cross(al, r), cross(w, cross(w, r))
        aj = [(t1[c] + acc[c]) + t2[c] for c in range(3)]
        if code == REVOLUTE:
            z = axes[i]
            zq = [z[c] * float(qd[i]) for c in range(3)]
            wzq = cross(w, zq)
            al = [wzq[c] + (z[c] * float(qdd[i]) + al[c]) for c in range(3)]
            w = [w[c] + zq[c] for c in range(3)]
        elif code == PRISMATIC:
            z = axes[i]
            wz = cross(w, z)
            two = float(qd[i]) + float(qd[i])
            aj = [z[c] * float(qdd[i]) + (wz[c] * two + aj[c]) for c in range(3)]
        index.append(i if code != FIXED else None)
        if code != FIXED:
            i += 1
        com = [float(v) for v in model["center_of_mass"][j]]
        rc = [(F[c][0] * com[0] + F[c][1] * com[1]) + F[c][2] * com[2] for c in range(3)]
        m = float(model["masses"][j])
        t1, t2 = cross(al, rc), cross(w, cross(w, rc))
        Fj = [m * ((t1[c] + aj[c]) + t2[c]) for c in range(3)]
        A = _world_inertia(F, model["inertias"][j])
        Aal = [((0.0 + A[c][0] * al[0]) + A[c][1] * al[1]) + A[c][2] * al[2] for c in range(3)]
        Aw = [((0.0 + A[c][0] * w[0]) + A[c][1] * w[1]) + A[c][2] * w[2] for c in range(3)]
        wAw, rcF = cross(w, Aw), cross(rc, Fj)
        Ns.append([(Aal[c] + wAw[c]) + rcF[c] for c in range(3)])
        Fs.append(Fj)
        steps.append(r)
        acc = aj
    n = len(codes)
    f_acc = [[0.0] * 3 for _ in range(n)]
    n_acc = [[0.0] * 3 for _ in range(n)]
    for j in range(n - 1, -1, -1):
        f = [f_acc[j][c] + Fs[j][c] for c in range(3)]
        nm = [n_acc[j][c] + Ns[j][c] for c in range(3)]
        if index[j] is not None:
            z = axes[index[j]]
            tau[index[j]] = dot(z, nm) if codes[j] == REVOLUTE else dot(z, f)
        if j > 0:
            df = cross(steps[j], f)
            f_acc[j - 1] = [f[c] + f_acc[j - 1][c] for c in range(3)]
            n_acc[j - 1] = [(nm[c] + df[c]) + n_acc[j - 1][c] for c in range(3)]
    return np.array(tau)
