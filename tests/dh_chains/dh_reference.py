"""Independent references for the DH chain tests.

The kinematics reference multiplies the link transforms in plain Python floats
with math.cos / math.sin, each product element summed left to right over the
four terms, so it can be compared bit for bit. The dynamics reference is the
textbook form M = sum_l m_l Jv^T Jv + Jw^T W_l Jw, G = -sum_l m_l Jv^T g in
NumPy (compared to rounding).
"""
import math

import numpy as np

IDENTITY = [[1.0 if i == k else 0.0 for k in range(4)] for i in range(4)]


def random_chain(rng, n, joint_types=None):
    """DH arrays of an n-joint chain; joint_types defaults to a revolute/prismatic mix."""
    if joint_types is None:
        joint_types = rng.choice(np.array([1, 0, -1, 2, 127], dtype=np.int8), size=n)
    return dict(
        a=rng.uniform(-0.5, 0.5, n),
        alpha=rng.uniform(-np.pi, np.pi, n),
        d=rng.uniform(-0.5, 0.5, n),
        theta=rng.uniform(-np.pi, np.pi, n),
        joint_type=np.asarray(joint_types, dtype=np.int8),
        offset=rng.uniform(-0.3, 0.3, n),
    )


def random_mass_model(rng, n):
    """Positive masses, symmetric positive definite inertias."""
    masses = rng.uniform(0.5, 3.0, n)
    com = rng.uniform(-0.2, 0.2, (n, 3))
    B = rng.standard_normal((n, 3, 3))
    inertias = B @ B.transpose(0, 2, 1) * 0.05 + np.eye(3) * 0.01
    return dict(masses=masses, center_of_mass=com, inertias=inertias)


def link_transform(a, alpha, d, theta, joint_type, offset, q):
    qv = offset + q
    if joint_type != 0:
        th, dd = theta + qv, d
    else:
        th, dd = theta, d + qv
    ct, st = math.cos(th), math.sin(th)
    ca, sa = math.cos(alpha), math.sin(alpha)
    return [[ct, -(st * ca), st * sa, a * ct],
            [st, ct * ca, -(ct * sa), a * st],
            [0.0, sa, ca, dd],
            [0.0, 0.0, 0.0, 1.0]]


def matmul4(A, B):
    return [[((A[i][0] * B[0][k] + A[i][1] * B[1][k]) + A[i][2] * B[2][k]) + A[i][3] * B[3][k]
             for k in range(4)] for i in range(4)]


def walk(chain, q, base=None, tool=None):
    """End transform, frames F_0 .. F_n (list of 4x4) and chain points of one configuration."""
    T = [list(map(float, row)) for row in (IDENTITY if base is None else np.asarray(base).tolist())]
    frames = [T]
    for j in range(len(chain["a"])):
        A = link_transform(float(chain["a"][j]), float(chain["alpha"][j]), float(chain["d"][j]),
                           float(chain["theta"][j]), int(chain["joint_type"][j]),
                           float(chain["offset"][j]), float(q[j]))
        T = matmul4(T, A)
        frames.append(T)
    points = [[F[0][3], F[1][3], F[2][3]] for F in frames]
    if tool is not None:
        T = matmul4(T, np.asarray(tool, dtype=float).tolist())
        points.append([T[0][3], T[1][3], T[2][3]])
    return np.array(T), frames, np.array(points)


def jacobian(chain, q, base=None, tool=None):
    E, frames, _ = walk(chain, q, base, tool)
    n = len(chain["a"])
    J = np.zeros((6, n))
    pe = E[:3, 3]
    for j in range(n):
        F = frames[j]
        z = [F[0][2], F[1][2], F[2][2]]
        p = [F[0][3], F[1][3], F[2][3]]
        if chain["joint_type"][j] != 0:
            dx, dy, dz = pe[0] - p[0], pe[1] - p[1], pe[2] - p[2]
            J[:, j] = [z[1] * dz - z[2] * dy, z[2] * dx - z[0] * dz, z[0] * dy - z[1] * dx,
                       z[0], z[1], z[2]]
        else:
            J[:, j] = [z[0], z[1], z[2], 0.0, 0.0, 0.0]
    return J


def mass_and_gravity(chain, model, q, gravity, base=None):
    """M and G of one configuration in textbook matrix form."""
    _, frames, _ = walk(chain, q, base)
    F = [np.array(f) for f in frames]
    n = len(chain["a"])
    revolute = np.asarray(chain["joint_type"]) != 0
    M = np.zeros((n, n))
    G = np.zeros(n)
    for l in range(n):
        R, t = F[l + 1][:3, :3], F[l + 1][:3, 3]
        x = R @ model["center_of_mass"][l] + t
        Jv = np.zeros((3, n))
        Jw = np.zeros((3, n))
        for j in range(l + 1):
            z, p = F[j][:3, 2], F[j][:3, 3]
            if revolute[j]:
                Jv[:, j] = np.cross(z, x - p)
                Jw[:, j] = z
            else:
                Jv[:, j] = z
        W = R @ model["inertias"][l] @ R.T
        M += model["masses"][l] * Jv.T @ Jv + Jw.T @ W @ Jw
        G -= model["masses"][l] * Jv.T @ np.asarray(gravity, dtype=float)
    return M, G


def mass_and_gravity_ordered(chain, model, q, gravity, base=None):
    """M and G of one configuration in plain Python floats, every sum in the
    order the module fixes (for bit-for-bit comparison)."""
    _, frames, _ = walk(chain, q, base)
    n = len(chain["a"])
    rev = [int(c) != 0 for c in chain["joint_type"]]
    z = [[F[0][2], F[1][2], F[2][2]] for F in frames[:-1]]
    p = [[F[0][3], F[1][3], F[2][3]] for F in frames[:-1]]
    g = [float(v) for v in gravity]
    M = [[0.0] * n for _ in range(n)]
    G = [0.0] * n
    for l in range(n):
        F = frames[l + 1]
        c = [float(v) for v in model["center_of_mass"][l]]
        I = [[float(v) for v in row] for row in model["inertias"][l]]
        m = float(model["masses"][l])
        x = [((F[i][0] * c[0] + F[i][3]) + F[i][1] * c[1]) + F[i][2] * c[2] for i in range(3)]
        Jv = []
        for j in range(l + 1):
            if rev[j]:
                r = [x[0] - p[j][0], x[1] - p[j][1], x[2] - p[j][2]]
                zj = z[j]
                Jv.append([zj[1] * r[2] - zj[2] * r[1], zj[2] * r[0] - zj[0] * r[2],
                           zj[0] * r[1] - zj[1] * r[0]])
            else:
                Jv.append(list(z[j]))
        for j in range(l + 1):
            G[j] = G[j] - ((Jv[j][0] * g[0] + Jv[j][1] * g[1]) + Jv[j][2] * g[2]) * m
        W = [[0.0] * 3 for _ in range(3)]
        for u in range(3):
            for w in range(3):
                s = 0.0
                for e in range(3):
                    for f in range(3):
                        s = s + (I[e][f] * F[u][e]) * F[w][f]
                W[u][w] = s
        for h in range(l + 1):
            for k in range(l + 1):
                lin = (Jv[h][0] * Jv[k][0] + Jv[h][1] * Jv[k][1]) + Jv[h][2] * Jv[k][2]
                rot = 0.0
                if rev[h] and rev[k]:
                    for u in range(3):
                        for w in range(3):
                            rot = rot + (W[u][w] * z[h][u]) * z[k][w]
                M[h][k] = ((lin * m) + rot) + M[h][k]
    for r in range(n - 1):
        for s in range(r + 1, n):
            v = (M[r][s] + M[s][r]) * 0.5
            M[r][s] = M[s][r] = v
    return np.array(M).reshape(n, n), np.array(G)
