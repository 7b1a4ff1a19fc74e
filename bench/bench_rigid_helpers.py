"""Single small calls of zephalux.robotics._rigid_chain_helpers, the way a user
calls them once per control step, against scipy.spatial.transform and a NumPy
expression; and its batched forward kinematics against _dh_pose_chain's.

One timed call of a small-call case runs CALLS calls back to back, so the
timer's own resolution does not dominate; the ratio is the same per call."""
import numpy as np

from harness import Case

CALLS = 1000
N_JOINTS = 6
FK_SAMPLES = 10_000


def _repeat(fn):
    def run():
        for _ in range(CALLS):
            fn()
    return run


def cases():
    import _dh_pose_chain as dp
    from scipy.spatial.transform import RigidTransform, Rotation

    from zephalux.robotics import _rigid_chain_helpers as rch

    rng = np.random.default_rng(0)
    q = np.array([0.9, 0.1, -0.3, 0.2])
    R = Rotation.from_quat(q, scalar_first=True).as_matrix()
    T = np.eye(4)
    T[:3, :3] = R
    T[:3, 3] = [0.4, -0.2, 0.7]
    points = rng.standard_normal((10, 3))

    def numpy_quaternion_to_matrix():
        w, x, y, z = q / np.linalg.norm(q)
        return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                         [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                         [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])

    def numpy_invert():
        inv = np.eye(4)
        inv[:3, :3] = T[:3, :3].T
        inv[:3, 3] = -T[:3, :3].T @ T[:3, 3]
        return inv

    def scipy_invert():
        inv = Rotation.from_matrix(T[:3, :3]).inv()
        out = np.eye(4)
        out[:3, :3] = inv.as_matrix()
        out[:3, 3] = -inv.apply(T[:3, 3])
        return out

    chain = dict(
        a=rng.uniform(-0.4, 0.4, N_JOINTS), alpha=rng.choice([-np.pi / 2, 0.0, np.pi / 2], N_JOINTS),
        d=rng.uniform(-0.4, 0.4, N_JOINTS), theta=rng.uniform(-1, 1, N_JOINTS),
        joint_type=np.ones(N_JOINTS, np.int8), offset=rng.uniform(-0.1, 0.1, N_JOINTS))
    dh = tuple(chain[k] for k in ("a", "alpha", "d", "theta", "joint_type", "offset"))
    Q = rng.uniform(-1.0, 1.0, (FK_SAMPLES, N_JOINTS))

    single = f"1 call x{CALLS}"
    return [
        Case("quaternion_to_matrix", single, _repeat(lambda: rch.quaternion_to_matrix(q)), {
            "scipy Rotation.from_quat.as_matrix":
                _repeat(lambda: Rotation.from_quat(q, scalar_first=True).as_matrix()),
            "numpy expression": _repeat(numpy_quaternion_to_matrix),
        }),
        Case("matrix_to_quaternion", single, _repeat(lambda: rch.matrix_to_quaternion(R)), {
            "scipy Rotation.from_matrix.as_quat":
                _repeat(lambda: Rotation.from_matrix(R).as_quat(scalar_first=True)),
        }),
        Case("matrix_to_euler", single, _repeat(lambda: rch.matrix_to_euler(R)), {
            "scipy Rotation.from_matrix.as_euler": _repeat(lambda: Rotation.from_matrix(R).as_euler("xyz")),
        }),
        Case("invert_transform", single, _repeat(lambda: rch.invert_transform(T)), {
            "scipy RigidTransform.inv": _repeat(lambda: RigidTransform.from_matrix(T).inv().as_matrix()),
            "scipy Rotation.inv": _repeat(scipy_invert),
            "numpy block formula": _repeat(numpy_invert),
            "numpy linalg.inv": _repeat(lambda: np.linalg.inv(T)),
        }),
        Case("transform_points", f"10 points, {single}", _repeat(lambda: rch.transform_points(T, points)), {
            "scipy RigidTransform.apply": _repeat(lambda: RigidTransform.from_matrix(T).apply(points)),
            "scipy Rotation.apply + t": _repeat(lambda: Rotation.from_matrix(T[:3, :3]).apply(points) + T[:3, 3]),
            "numpy P @ R.T + t": _repeat(lambda: points @ T[:3, :3].T + T[:3, 3]),
        }),
        Case("forward_kinematics_batch_dh", f"{N_JOINTS} joints, {FK_SAMPLES} samples",
             lambda: rch.forward_kinematics_batch_dh(*dh, Q), {
                 "_dh_pose_chain (threaded)": lambda: dp.forward_kinematics_batch_dh(*dh, Q),
             }),
        Case("geometric_jacobian_batch_dh", f"{N_JOINTS} joints, {FK_SAMPLES} samples",
             lambda: rch.geometric_jacobian_batch_dh(*dh, Q), {
                 "_dh_pose_chain (threaded)": lambda: dp.geometric_jacobian_batch_dh(*dh, Q),
             }),
    ]
