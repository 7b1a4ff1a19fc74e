"""Position inverse kinematics, pose interpolation and transform composition
against NumPy and SciPy."""
import numpy as np

from harness import Case

# A 6-joint arm in standard DH form.
A = np.array([0.0, 0.43, 0.02, 0.0, 0.0, 0.0])
ALPHA = np.array([np.pi / 2, 0.0, -np.pi / 2, np.pi / 2, -np.pi / 2, 0.0])
D = np.array([0.67, 0.0, 0.15, 0.43, 0.0, 0.1])
THETA = np.zeros(6)
JOINT_TYPE = np.ones(6, dtype=np.int8)
OFFSET = np.zeros(6)
MAX_ITER = 30
DAMPING = 1e-4
TOL = 1e-6


def _link_transforms(q):
    """(N, 4, 4) link transforms of joint j for every row of q[:, j]-columns."""
    def one(j, qj):
        th = THETA[j] + (OFFSET[j] + qj)
        ct, st = np.cos(th), np.sin(th)
        ca, sa = np.cos(ALPHA[j]), np.sin(ALPHA[j])
        T = np.zeros((len(qj), 4, 4))
        T[:, 0, 0], T[:, 0, 1], T[:, 0, 2], T[:, 0, 3] = ct, -st * ca, st * sa, A[j] * ct
        T[:, 1, 0], T[:, 1, 1], T[:, 1, 2], T[:, 1, 3] = st, ct * ca, -ct * sa, A[j] * st
        T[:, 2, 1], T[:, 2, 2], T[:, 2, 3] = sa, ca, D[j]
        T[:, 3, 3] = 1.0
        return T
    return [one(j, q[:, j]) for j in range(q.shape[1])]


def numpy_dls(targets, max_iter=MAX_ITER, damping=DAMPING, tol=TOL):
    """Vectorised damped least squares over all targets, cold start at zero,
    the same iteration count and stopping tolerance."""
    n_t, n = len(targets), len(A)
    q = np.zeros((n_t, n))
    lam2 = np.eye(3) * damping * damping
    for _ in range(max_iter):
        T = np.broadcast_to(np.eye(4), (n_t, 4, 4))
        origins, axes = [], []
        for Aj in _link_transforms(q):
            origins.append(T[:, :3, 3])
            axes.append(T[:, :3, 2])
            T = T @ Aj
        pe = T[:, :3, 3]
        e = targets - pe
        active = np.sqrt((e * e).sum(1)) > tol
        if not active.any():
            break
        J = np.stack([np.cross(z, pe - p) for z, p in zip(axes, origins)], axis=2)  # (N, 3, n)
        M = J @ J.transpose(0, 2, 1) + lam2
        y = np.linalg.solve(M, e[:, :, None])
        q = q + np.where(active[:, None], (J.transpose(0, 2, 1) @ y)[:, :, 0], 0.0)
    return q


def cases():
    import _dh_pose_chain as dp
    import _pose_algebra as pa
    import _reach_solver as rs
    from scipy.spatial.transform import Rotation, Slerp

    rng = np.random.default_rng(0)
    q_true = rng.uniform(-1.0, 1.0, (10000, 6))
    targets = dp.forward_kinematics_batch_dh(A, ALPHA, D, THETA, JOINT_TYPE, OFFSET, q_true)[:, :3, 3].copy()

    def ours_ik():
        return rs.inverse_kinematics_position_batch_dh(
            A, ALPHA, D, THETA, JOINT_TYPE, OFFSET, targets, max_iter=MAX_ITER, tol=TOL,
            damping=DAMPING, warm_start=False)

    start, end = np.eye(4), np.eye(4)
    start[:3, :3] = Rotation.from_rotvec([0.3, -0.2, 0.9]).as_matrix()
    start[:3, 3] = [0.1, 0.2, 0.3]
    end[:3, :3] = Rotation.from_rotvec([-1.1, 0.4, 0.2]).as_matrix()
    end[:3, 3] = [1.0, -0.5, 0.7]
    alphas = np.linspace(0.0, 1.0, 100000)

    def scipy_interp():
        slerp = Slerp([0.0, 1.0], Rotation.from_matrix([start[:3, :3], end[:3, :3]]))
        out = np.zeros((len(alphas), 4, 4))
        out[:, :3, :3] = slerp(alphas).as_matrix()
        out[:, :3, 3] = start[:3, 3] + alphas[:, None] * (end[:3, 3] - start[:3, 3])
        out[:, 3, 3] = 1.0
        return out

    T2 = rng.standard_normal((100000, 2, 4, 4))
    T4 = rng.standard_normal((100000, 4, 4, 4))

    def matmul_chain(T):
        acc = T[:, 0]
        for j in range(1, T.shape[1]):
            acc = np.matmul(acc, T[:, j])
        return acc

    return [
        Case("inverse_kinematics_position_batch_dh", f"6 joints, 10000 targets, {MAX_ITER} it", ours_ik,
             {"NumPy vectorised DLS": lambda: numpy_dls(targets)}),
        Case("interpolate_pose_batch", "100000 alphas", lambda: pa.interpolate_pose_batch(start, end, alphas),
             {"scipy Slerp + linear translation": scipy_interp}),
        Case("compose_transform_batch", "100000 x 2 transforms", lambda: pa.compose_transform_batch(T2),
             {"np.matmul": lambda: matmul_chain(T2)}),
        Case("compose_transform_batch", "100000 x 4 transforms", lambda: pa.compose_transform_batch(T4),
             {"np.matmul chain": lambda: matmul_chain(T4)}),
    ]
