"""DH chain kinematics and dynamics against a batched NumPy implementation
(np.matmul over the batch) and, when it is installed, pinocchio called once per
configuration on the same 7-joint chain."""
import numpy as np

from harness import Case

N_JOINTS = 7
KINEMATICS_SAMPLES = 100_000
DYNAMICS_SAMPLES = 10_000


def _chain():
    rng = np.random.default_rng(0)
    n = N_JOINTS
    B = rng.standard_normal((n, 3, 3))
    return dict(
        a=rng.uniform(-0.4, 0.4, n), alpha=rng.choice([-np.pi / 2, 0.0, np.pi / 2], n),
        d=rng.uniform(-0.4, 0.4, n), theta=rng.uniform(-1, 1, n),
        joint_type=np.ones(n, np.int8), offset=rng.uniform(-0.1, 0.1, n),
        masses=rng.uniform(0.5, 3.0, n), center_of_mass=rng.uniform(-0.1, 0.1, (n, 3)),
        inertias=B @ B.transpose(0, 2, 1) * 0.05 + np.eye(3) * 0.01,
    )


# ---- batched NumPy reference -------------------------------------------------

def _link_transforms(c, q):
    """(n, S, 4, 4) link transforms of every joint and sample (all revolute)."""
    S, n = q.shape
    th = c["theta"] + (c["offset"] + q)          # (S, n)
    ct, st = np.cos(th), np.sin(th)
    ca, sa = np.cos(c["alpha"]), np.sin(c["alpha"])
    A = np.zeros((n, S, 4, 4))
    A[..., 0, 0] = ct.T
    A[..., 0, 1] = -(st * ca).T
    A[..., 0, 2] = (st * sa).T
    A[..., 0, 3] = (c["a"] * ct).T
    A[..., 1, 0] = st.T
    A[..., 1, 1] = (ct * ca).T
    A[..., 1, 2] = -(ct * sa).T
    A[..., 1, 3] = (c["a"] * st).T
    A[..., 2, 1] = sa[:, None]
    A[..., 2, 2] = ca[:, None]
    A[..., 2, 3] = c["d"][:, None]
    A[..., 3, 3] = 1.0
    return A


def _frames(c, q):
    """F_0 .. F_n as (n + 1, S, 4, 4)."""
    A = _link_transforms(c, q)
    F = np.empty((A.shape[0] + 1,) + A.shape[1:])
    F[0] = np.eye(4)
    for j in range(A.shape[0]):
        F[j + 1] = np.matmul(F[j], A[j])
    return F


def numpy_forward_kinematics(c, q):
    return _frames(c, q)[-1]


def numpy_jacobian(c, q):
    F = _frames(c, q)
    pe = F[-1, :, :3, 3]
    z = F[:-1, :, :3, 2]                          # (n, S, 3)
    p = F[:-1, :, :3, 3]
    lin = np.cross(z, pe[None] - p)
    return np.concatenate([lin, z], axis=2).transpose(1, 2, 0)  # (S, 6, n)


def numpy_mass_and_gravity(c, q, gravity=None):
    F = _frames(c, q)
    n, S = q.shape[1], q.shape[0]
    z = F[:-1, :, :3, 2].transpose(1, 2, 0)       # (S, 3, n)
    p = F[:-1, :, :3, 3].transpose(1, 2, 0)
    M = np.zeros((S, n, n))
    G = np.zeros((S, n))
    for l in range(n):
        R, t = F[l + 1, :, :3, :3], F[l + 1, :, :3, 3]
        x = np.matmul(R, c["center_of_mass"][l]) + t                        # (S, 3)
        Jv = np.cross(z[:, :, :l + 1], x[:, :, None] - p[:, :, :l + 1], axis=1)  # (S, 3, l+1)
        Jw = z[:, :, :l + 1]
        W = np.matmul(np.matmul(R, c["inertias"][l]), R.transpose(0, 2, 1))
        M[:, :l + 1, :l + 1] += c["masses"][l] * np.matmul(Jv.transpose(0, 2, 1), Jv) + \
            np.matmul(Jw.transpose(0, 2, 1), np.matmul(W, Jw))
        if gravity is not None:
            G[:, :l + 1] -= c["masses"][l] * np.matmul(gravity, Jv)
    return M, G


def numpy_inverse_dynamics(c, q, qdd, gravity):
    M, G = numpy_mass_and_gravity(c, q, gravity)
    return np.matmul(M, qdd[:, :, None])[:, :, 0] + G


# ---- pinocchio model of the same chain -------------------------------------

def _pinocchio_model(c, gravity):
    """The DH chain joint by joint: joint j is a z rotation placed at the previous
    link's tail Tz(d) Tx(a) Rx(alpha) times Rz(theta + offset); link inertias are
    moved from the frame after the link into the joint frame."""
    import pinocchio as pin

    def rz(t):
        return pin.SE3(np.array([[np.cos(t), -np.sin(t), 0], [np.sin(t), np.cos(t), 0], [0, 0, 1.0]]),
                       np.zeros(3))

    def tail(j):
        ca, sa = np.cos(c["alpha"][j]), np.sin(c["alpha"][j])
        R = np.array([[1.0, 0, 0], [0, ca, -sa], [0, sa, ca]])
        return pin.SE3(R, np.array([c["a"][j], 0.0, c["d"][j]]))

    model = pin.Model()
    model.gravity = pin.Motion(np.asarray(gravity, dtype=float), np.zeros(3))
    parent, placement = 0, pin.SE3.Identity()
    for j in range(N_JOINTS):
        joint_placement = placement * rz(c["theta"][j] + c["offset"][j])
        parent = model.addJoint(parent, pin.JointModelRZ(), joint_placement, f"j{j}")
        T = tail(j)
        com = T.act(c["center_of_mass"][j])
        inertia = T.rotation @ c["inertias"][j] @ T.rotation.T
        model.appendBodyToJoint(parent, pin.Inertia(c["masses"][j], com, inertia), pin.SE3.Identity())
        placement = T
    return pin, model, model.createData()


def cases():
    import _chain_inertia as ci
    import _dh_pose_chain as pc

    c = _chain()
    rng = np.random.default_rng(1)
    qk = rng.uniform(-np.pi, np.pi, (KINEMATICS_SAMPLES, N_JOINTS))
    qd = rng.uniform(-np.pi, np.pi, (DYNAMICS_SAMPLES, N_JOINTS))
    qdd = rng.uniform(-3, 3, (DYNAMICS_SAMPLES, N_JOINTS))
    gravity = np.array([0.0, 0.0, -9.81])
    dh = tuple(c[k] for k in ("a", "alpha", "d", "theta", "joint_type", "offset"))
    mass = tuple(c[k] for k in ("masses", "center_of_mass", "inertias"))

    # The NumPy reference computes the same quantities (checked here to rounding).
    np.testing.assert_allclose(pc.forward_kinematics_batch_dh(*dh, qk[:50]),
                               numpy_forward_kinematics(c, qk[:50]), atol=1e-12)
    np.testing.assert_allclose(pc.geometric_jacobian_batch_dh(*dh, qk[:50]),
                               numpy_jacobian(c, qk[:50]), atol=1e-12)
    np.testing.assert_allclose(ci.inverse_dynamics_batch_dh(*dh, *mass, qd[:50], qdd[:50], gravity),
                               numpy_inverse_dynamics(c, qd[:50], qdd[:50], gravity), atol=1e-10)

    kin = f"n={N_JOINTS} S={KINEMATICS_SAMPLES}"
    dyn = f"n={N_JOINTS} S={DYNAMICS_SAMPLES}"
    peers = {
        "fk": {"numpy matmul batch": lambda: numpy_forward_kinematics(c, qk)},
        "jac": {"numpy matmul batch": lambda: numpy_jacobian(c, qk)},
        "mass": {"numpy batch": lambda: numpy_mass_and_gravity(c, qd)[0]},
        "rnea": {"numpy batch": lambda: numpy_inverse_dynamics(c, qd, qdd, gravity)},
    }
    try:
        pin, model, data = _pinocchio_model(c, gravity)
    except ImportError:
        pin = None
    if pin is not None:
        # Same model, same numbers: the mass matrix and torques agree to rounding.
        pin.crba(model, data, qd[0])
        M_pin = np.triu(data.M) + np.triu(data.M, 1).T
        np.testing.assert_allclose(ci.mass_matrix_batch_dh(*dh, *mass, qd[:1])[0], M_pin, atol=1e-10)
        zero = np.zeros(N_JOINTS)
        np.testing.assert_allclose(ci.inverse_dynamics_batch_dh(*dh, *mass, qd[:1], qdd[:1], gravity)[0],
                                   pin.rnea(model, data, qd[0], zero, qdd[0]), atol=1e-9)
        last = model.njoints - 1
        world = pin.ReferenceFrame.LOCAL_WORLD_ALIGNED

        def pin_fk():
            for q in qk:
                pin.forwardKinematics(model, data, q)

        def pin_jac():
            for q in qk:
                pin.computeJointJacobians(model, data, q)
                pin.getJointJacobian(model, data, last, world)

        def pin_crba():
            for q in qd:
                pin.crba(model, data, q)

        def pin_rnea():
            for q, a in zip(qd, qdd):
                pin.rnea(model, data, q, zero, a)

        peers["fk"]["pinocchio loop"] = pin_fk
        peers["jac"]["pinocchio loop"] = pin_jac
        peers["mass"]["pinocchio crba loop"] = pin_crba
        peers["rnea"]["pinocchio rnea loop"] = pin_rnea

    return [
        Case("forward_kinematics_batch_dh", kin, lambda: pc.forward_kinematics_batch_dh(*dh, qk),
             peers["fk"]),
        Case("geometric_jacobian_batch_dh", kin, lambda: pc.geometric_jacobian_batch_dh(*dh, qk),
             peers["jac"]),
        Case("mass_matrix_batch_dh", dyn, lambda: ci.mass_matrix_batch_dh(*dh, *mass, qd),
             peers["mass"]),
        Case("inverse_dynamics_batch_dh", dyn,
             lambda: ci.inverse_dynamics_batch_dh(*dh, *mass, qd, qdd, gravity), peers["rnea"]),
    ]
