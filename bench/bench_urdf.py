"""URDF joint-path kinematics and dynamics against a batched NumPy walk
(np.matmul over the batch) and, when it is installed, pinocchio called once per
configuration on the same 7-joint path (NumPy references otherwise)."""
import numpy as np

from harness import Case

N_JOINTS = 7
KINEMATICS_SAMPLES = 100_000
DYNAMICS_SAMPLES = 10_000
GRAVITY = np.array([0.0, 0.0, -9.81])


def _path():
    """7 revolute joints, axes of mixed directions and lengths, non-zero origin
    roll-pitch-yaw; masses 3 -> 0.5, small centres of mass, SPD inertias."""
    rng = np.random.default_rng(0)
    n = N_JOINTS
    axis = rng.standard_normal((n, 3)) * rng.uniform(0.3, 2.5, (n, 1))
    B = rng.standard_normal((n, 3, 3))
    tool = np.eye(4)
    tool[:3, :3] = np.linalg.qr(rng.standard_normal((3, 3)))[0]
    tool[:3, 3] = [0.02, -0.01, 0.12]
    return dict(
        origin_xyz=rng.uniform(-0.3, 0.3, (n, 3)), origin_rpy=rng.uniform(-1.0, 1.0, (n, 3)),
        axis=axis, joint_type=np.ones(n, np.int8),
        masses=np.linspace(3.0, 0.5, n), center_of_mass=rng.uniform(-0.05, 0.05, (n, 3)),
        inertias=B @ B.transpose(0, 2, 1) * 0.02 + np.eye(3) * 0.01, tool=tool,
    )


# ---- batched NumPy reference ----------------------------------------------------------

def _rpy(r, p, y):
    cr, sr, cp, sp, cy, sy = np.cos(r), np.sin(r), np.cos(p), np.sin(p), np.cos(y), np.sin(y)
    return np.array([[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
                     [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
                     [-sp, cp * sr, cp * cr]])


def _origins(c):
    O = np.zeros((N_JOINTS, 4, 4))
    for j in range(N_JOINTS):
        O[j, :3, :3] = _rpy(*c["origin_rpy"][j])
        O[j, :3, 3] = c["origin_xyz"][j]
        O[j, 3, 3] = 1.0
    return O


def _walk(c, q, with_tool=True):
    """End transforms (S, 4, 4), the joint origins and world axes (n, S, 3) and
    the link frames F_1 .. F_n (n, S, 4, 4)."""
    S = q.shape[0]
    O = _origins(c)
    u = c["axis"] / np.linalg.norm(c["axis"], axis=1, keepdims=True)
    T = np.broadcast_to(np.eye(4), (S, 4, 4))
    origins, axes, frames = [], [], []
    for j in range(N_JOINTS):
        P = np.matmul(T, O[j])
        origins.append(P[:, :3, 3])
        axes.append(P[:, :3, :3] @ u[j])
        kx, ky, kz = u[j]
        K = np.array([[0, -kz, ky], [kz, 0, -kx], [-ky, kx, 0]])
        s, cq = np.sin(q[:, j])[:, None, None], np.cos(q[:, j])[:, None, None]
        M = np.zeros((S, 4, 4))
        M[:, :3, :3] = np.eye(3) + s * K + (1 - cq) * (K @ K)
        M[:, 3, 3] = 1.0
        T = np.matmul(P, M)
        frames.append(T)
    if with_tool:
        T = np.matmul(T, c["tool"])
    return T, np.array(origins), np.array(axes), np.array(frames)


def numpy_forward_kinematics(c, q):
    return _walk(c, q)[0]


def numpy_jacobian(c, q):
    E, o, z, _ = _walk(c, q)
    lin = np.cross(z, E[None, :, :3, 3] - o)
    return np.concatenate([lin, z], axis=2).transpose(1, 2, 0)  # (S, 6, n)


def numpy_mass_and_gravity(c, q):
    """M = sum_j m_j Jv^T Jv + Jw^T A_j Jw and g = -sum_j m_j Jv^T gravity."""
    _, o, z, F = _walk(c, q, with_tool=False)
    S, n = q.shape
    M = np.zeros((S, n, n))
    g = np.zeros((S, n))
    for j in range(n):
        R, t = F[j, :, :3, :3], F[j, :, :3, 3]
        x = R @ c["center_of_mass"][j] + t
        Jv = np.cross(z[:j + 1], x[None] - o[:j + 1]).transpose(1, 2, 0)  # (S, 3, j+1)
        Jw = z[:j + 1].transpose(1, 2, 0)
        A = R @ c["inertias"][j] @ R.transpose(0, 2, 1)
        M[:, :j + 1, :j + 1] += c["masses"][j] * (Jv.transpose(0, 2, 1) @ Jv) + \
            Jw.transpose(0, 2, 1) @ A @ Jw
        g[:, :j + 1] -= c["masses"][j] * (GRAVITY @ Jv)
    return M, g


def numpy_inverse_dynamics(c, q, qd, qdd):
    """World-frame Newton-Euler over the batch (all joints revolute)."""
    _, _, z, F = _walk(c, q, with_tool=False)
    S, n = q.shape
    w = np.zeros((S, 3))
    al = np.zeros((S, 3))
    acc = np.broadcast_to(-GRAVITY, (S, 3))
    prev = np.zeros((S, 3))
    forces, moments, steps = [], [], []
    for j in range(n):
        R, t = F[j, :, :3, :3], F[j, :, :3, 3]
        r = t - prev
        prev = t
        acc = np.cross(al, r) + acc + np.cross(w, np.cross(w, r))
        zq = z[j] * qd[:, j:j + 1]
        al = np.cross(w, zq) + z[j] * qdd[:, j:j + 1] + al
        w = w + zq
        rc = R @ c["center_of_mass"][j]
        f = c["masses"][j] * (np.cross(al, rc) + acc + np.cross(w, np.cross(w, rc)))
        A = R @ c["inertias"][j] @ R.transpose(0, 2, 1)
        Aw = (A @ w[:, :, None])[:, :, 0]
        moments.append((A @ al[:, :, None])[:, :, 0] + np.cross(w, Aw) + np.cross(rc, f))
        forces.append(f)
        steps.append(r)
    tau = np.zeros((S, n))
    fa = np.zeros((S, 3))
    na = np.zeros((S, 3))
    for j in range(n - 1, -1, -1):
        f = fa + forces[j]
        m = na + moments[j]
        tau[:, j] = np.einsum("sc,sc->s", z[j], m)
        fa, na = f, m + np.cross(steps[j], f)
    return tau


# ---- pinocchio model of the same path --------------------------------------------------

def _pinocchio_model(c):
    import pinocchio as pin

    model = pin.Model()
    model.gravity = pin.Motion(GRAVITY, np.zeros(3))
    parent = 0
    for j in range(N_JOINTS):
        placement = pin.SE3(pin.rpy.rpyToMatrix(*c["origin_rpy"][j]), c["origin_xyz"][j])
        k = c["axis"][j] / np.linalg.norm(c["axis"][j])
        parent = model.addJoint(parent, pin.JointModelRevoluteUnaligned(k), placement, f"j{j}")
        model.appendBodyToJoint(parent, pin.Inertia(c["masses"][j], c["center_of_mass"][j],
                                                    c["inertias"][j]), pin.SE3.Identity())
    return pin, model, model.createData()


def cases():
    import _link_tree_algebra as lt

    c = _path()
    rng = np.random.default_rng(1)
    qk = rng.uniform(-np.pi, np.pi, (KINEMATICS_SAMPLES, N_JOINTS))
    q = rng.uniform(-np.pi, np.pi, (DYNAMICS_SAMPLES, N_JOINTS))
    qd = rng.uniform(-2, 2, (DYNAMICS_SAMPLES, N_JOINTS))
    qdd = rng.uniform(-3, 3, (DYNAMICS_SAMPLES, N_JOINTS))
    path = tuple(c[k] for k in ("origin_xyz", "origin_rpy", "axis", "joint_type"))
    mass = tuple(c[k] for k in ("masses", "center_of_mass", "inertias"))
    tool = c["tool"]

    # The NumPy reference computes the same quantities (checked here to rounding).
    np.testing.assert_allclose(lt.forward_kinematics_batch_urdf(*path, qk[:50], tool=tool),
                               numpy_forward_kinematics(c, qk[:50]), atol=1e-12)
    np.testing.assert_allclose(lt.geometric_jacobian_batch_urdf(*path, qk[:50], tool=tool),
                               numpy_jacobian(c, qk[:50]), atol=1e-12)
    M, g, _ = lt.spatial_dynamics_batch_urdf(*path, *mass, q[:50], qd[:50], GRAVITY)
    M_np, g_np = numpy_mass_and_gravity(c, q[:50])
    np.testing.assert_allclose(M, M_np, atol=1e-10)
    np.testing.assert_allclose(g, g_np, atol=1e-10)
    np.testing.assert_allclose(lt.inverse_dynamics_batch_urdf(*path, *mass, q[:50], qd[:50], qdd[:50], GRAVITY),
                               numpy_inverse_dynamics(c, q[:50], qd[:50], qdd[:50]), atol=1e-10)

    kin = f"n={N_JOINTS} S={KINEMATICS_SAMPLES}"
    dyn = f"n={N_JOINTS} S={DYNAMICS_SAMPLES}"
    peers = {
        "fk": {"numpy matmul batch": lambda: numpy_forward_kinematics(c, qk)},
        "jac": {"numpy matmul batch + cross": lambda: numpy_jacobian(c, qk)},
        "mass": {}, "coriolis": {}, "rnea": {},
    }
    try:
        pin, model, data = _pinocchio_model(c)
    except ImportError:
        pin = None
    if pin is not None:
        # Same model, same numbers.
        M, g, cor = lt.spatial_dynamics_batch_urdf(*path, *mass, q[:1], qd[:1], GRAVITY,
                                                   compute_coriolis=True)
        pin.crba(model, data, q[0])
        np.testing.assert_allclose(M[0], np.triu(data.M) + np.triu(data.M, 1).T, atol=1e-10)
        np.testing.assert_allclose(g[0], pin.computeGeneralizedGravity(model, data, q[0]), atol=1e-10)
        np.testing.assert_allclose(cor[0], pin.computeCoriolisMatrix(model, data, q[0], qd[0]) @ qd[0],
                                   atol=1e-6)
        np.testing.assert_allclose(lt.inverse_dynamics_batch_urdf(*path, *mass, q[:1], qd[:1], qdd[:1],
                                                                  GRAVITY)[0],
                                   pin.rnea(model, data, q[0], qd[0], qdd[0]), atol=1e-10)

        def pin_mass_gravity():
            for x in q:
                pin.crba(model, data, x)
                pin.computeGeneralizedGravity(model, data, x)

        def pin_coriolis():
            for x, v in zip(q, qd):
                pin.crba(model, data, x)
                pin.computeGeneralizedGravity(model, data, x)
                pin.computeCoriolisMatrix(model, data, x, v) @ v

        def pin_rnea():
            for x, v, a in zip(q, qd, qdd):
                pin.rnea(model, data, x, v, a)

        peers["mass"]["pinocchio crba + gravity loop"] = pin_mass_gravity
        peers["coriolis"]["pinocchio crba + gravity + C@qd loop"] = pin_coriolis
        peers["rnea"]["pinocchio rnea loop"] = pin_rnea
    else:
        peers["mass"]["numpy batch"] = lambda: numpy_mass_and_gravity(c, q)
        peers["rnea"]["numpy batch"] = lambda: numpy_inverse_dynamics(c, q, qd, qdd)

    cases = [
        Case("forward_kinematics_batch_urdf", kin,
             lambda: lt.forward_kinematics_batch_urdf(*path, qk, tool=tool), peers["fk"]),
        Case("geometric_jacobian_batch_urdf", kin,
             lambda: lt.geometric_jacobian_batch_urdf(*path, qk, tool=tool), peers["jac"]),
        Case("spatial_dynamics_batch_urdf", dyn,
             lambda: lt.spatial_dynamics_batch_urdf(*path, *mass, q, qd, GRAVITY), peers["mass"]),
        Case("inverse_dynamics_batch_urdf", dyn,
             lambda: lt.inverse_dynamics_batch_urdf(*path, *mass, q, qd, qdd, GRAVITY), peers["rnea"]),
    ]
    if peers["coriolis"]:
        cases.append(Case("spatial_dynamics_batch_urdf (Coriolis)", dyn,
                          lambda: lt.spatial_dynamics_batch_urdf(*path, *mass, q, qd, GRAVITY,
                                                                 compute_coriolis=True),
                          peers["coriolis"]))
    return cases
