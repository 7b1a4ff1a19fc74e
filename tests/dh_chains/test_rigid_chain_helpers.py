"""zephalux.robotics._rigid_chain_helpers: rotation and transform conversions and
DH kinematics over exact typed buffers."""
import inspect
import math
import re

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _dh_pose_chain as pc
from dh_reference import random_chain
from zephalux.robotics import _rigid_chain_helpers as rch
from conftest import AlteredNumPy

DH_NAMES = ("a", "alpha", "d", "theta", "joint_type", "offset")
NON_RIGID = np.array([[0.0, -1.0, 0.0, 0.3],
                      [1.0, 0.0, 0.0, -0.2],
                      [0.0, 0.0, 1.0, 0.5],
                      [0.0, 0.0, 1.0, 1.0]])


def _dh(chain):
    return tuple(chain[k] for k in DH_NAMES)


def _rigid(rng):
    T = np.eye(4)
    T[:3, :3] = Rotation.random(random_state=rng).as_matrix()
    T[:3, 3] = rng.uniform(-1, 1, 3)
    return T


def _planar():
    z = np.zeros(2)
    return (np.ones(2), z, z, z, np.ones(2, np.int8), z)


# ---- module frame ------------------------------------------------------------------

def test_registration_order_docstrings_and_defaults():
    names = [k for k, v in vars(rch).items() if callable(v) and k != "np"]
    assert names == ["quaternion_to_matrix", "matrix_to_quaternion", "matrix_to_euler", "invert_transform",
                     "transform_points", "forward_kinematics_dh", "forward_kinematics_batch_dh",
                     "geometric_jacobian_dh", "geometric_jacobian_batch_dh"]
    assert rch.__doc__ and "\n" not in rch.__doc__
    for name in names[:5]:
        assert getattr(rch, name).__doc__ is None
    docs = {
        "forward_kinematics_dh": "Compute forward kinematics for packed DH parameters.",
        "forward_kinematics_batch_dh": "Compute end-effector transforms for a batch of DH configurations.",
        "geometric_jacobian_dh": "Compute the geometric Jacobian for packed DH parameters.",
        "geometric_jacobian_batch_dh": "Compute geometric Jacobians for a batch of DH configurations.",
    }
    for name, doc in docs.items():
        f = getattr(rch, name)
        assert f.__doc__ == doc
        assert f.__module__ == "zephalux.robotics._rigid_chain_helpers"
        params = list(inspect.signature(f).parameters)
        assert params[:9] == list(DH_NAMES) + ["q", "base", "tool"]
    assert rch.forward_kinematics_dh.__defaults__ == (None, None, True)
    assert list(inspect.signature(rch.forward_kinematics_dh).parameters)[-1] == "return_frames"
    assert rch.geometric_jacobian_batch_dh.__defaults__ == (None, None)
    assert list(inspect.signature(rch.transform_points).parameters) == ["T", "points"]


@pytest.mark.parametrize("call, message", [
    (lambda: rch.quaternion_to_matrix(), "quaternion_to_matrix() takes exactly 1 positional argument (0 given)"),
    (lambda: rch.transform_points(np.eye(4)), "transform_points() takes exactly 2 positional arguments (1 given)"),
    (lambda: rch.forward_kinematics_dh(*_planar()),
     "forward_kinematics_dh() takes at least 7 positional arguments (6 given)"),
    (lambda: rch.forward_kinematics_batch_dh(*_planar(), np.zeros((1, 2)), None, None, None),
     "forward_kinematics_batch_dh() takes at most 9 positional arguments (10 given)"),
    (lambda: rch.invert_transform(M=np.eye(4)), "invert_transform() got an unexpected keyword argument 'M'"),
    (lambda: rch.geometric_jacobian_dh(*_planar(), np.zeros(2), q=np.zeros(2)),
     "geometric_jacobian_dh() got multiple values for keyword argument 'q'"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


def test_every_argument_by_keyword():
    kw = dict(zip(DH_NAMES, _planar()), q=np.array([0.0, np.pi / 2]), base=None, tool=None)
    E = rch.forward_kinematics_dh(**kw, return_frames=False)
    np.testing.assert_allclose(E[:3, 3], [1.0, 1.0, 0.0], atol=1e-15)
    assert rch.geometric_jacobian_dh(**kw).shape == (6, 2)
    np.testing.assert_array_equal(rch.transform_points(T=np.eye(4), points=[1.0, 2.0, 3.0]), [1.0, 2.0, 3.0])


# ---- typed parameters and the order of the DH checks ---------------------------------

def _dh_call(fn, batch=False, **changes):
    n = 3
    args = dict(a=np.ones(n), alpha=np.zeros(n), d=np.zeros(n), theta=np.zeros(n),
                joint_type=np.ones(n, np.int8), offset=np.zeros(n),
                q=np.zeros((2, n)) if batch else np.zeros(n))
    args.update(changes)
    return lambda: fn(**args)


FK, FKB, J, JB = (rch.forward_kinematics_dh, rch.forward_kinematics_batch_dh, rch.geometric_jacobian_dh,
                  rch.geometric_jacobian_batch_dh)
WRONG_TYPE = "Argument '{}' has incorrect type (expected numpy.ndarray, got {})"
DIMS = "Buffer has wrong number of dimensions (expected {}, got {})"


class Boom:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("fn, batch, changes, exc, message", [
    (FK, False, dict(q=[0.0, 0.0, 0.0]), TypeError, WRONG_TYPE.format("q", "list")),
    (FK, False, dict(a=None), TypeError, WRONG_TYPE.format("a", "NoneType")),
    (JB, True, dict(joint_type=[1, 1, 1]), TypeError, WRONG_TYPE.format("joint_type", "list")),
    (FK, False, dict(theta=np.zeros(3, np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (FKB, True, dict(joint_type=np.ones(3, np.int64)), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t'"),
    (FK, False, dict(q=np.zeros((3, 3))), ValueError, DIMS.format(1, 2)),
    (FKB, True, dict(q=np.zeros(3)), ValueError, DIMS.format(2, 1)),
    (J, False, dict(alpha=np.zeros((3, 1))), ValueError, DIMS.format(1, 2)),
    (FK, False, dict(base=np.zeros(16)), ValueError, DIMS.format(2, 1)),
    (FKB, True, dict(base=np.eye(3)), ValueError, "Expected a 4x4 base transform"),
    (J, False, dict(tool=np.eye(3)), ValueError, "Expected a 4x4 transform"),
    (JB, True, dict(tool=np.zeros((3, 4))), ValueError, "Expected a 4x4 transform"),
    (FK, False, dict(d=np.zeros(2)), ValueError, "DH parameter arrays must have the same length"),
    (JB, True, dict(joint_type=np.ones(4, np.int8)), ValueError, "DH parameter arrays must have the same length"),
    (J, False, dict(q=np.zeros(4)), ValueError, "q must have shape (n_joints,)"),
    (FKB, True, dict(q=np.zeros((5, 4))), ValueError, "q must have shape (n_samples, n_joints)"),
    # order: truth value of return_frames, every type test, every buffer, base, tool, lengths, q
    (FK, False, dict(return_frames=Boom(), a=None), ZeroDivisionError, "no truth"),
    (FK, False, dict(a=np.zeros(3, np.float32), q=[0.0]), TypeError, WRONG_TYPE.format("q", "list")),
    (FK, False, dict(offset=np.zeros(3, np.float32), base=np.eye(3)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t'"),
    (FKB, True, dict(base=np.eye(3), tool=np.eye(3)), ValueError, "Expected a 4x4 base transform"),
    (J, False, dict(tool=np.eye(3), d=np.zeros(1)), ValueError, "Expected a 4x4 transform"),
    (JB, True, dict(d=np.zeros(1), q=np.zeros((2, 7))), ValueError, "DH parameter arrays must have the same length"),
])
def test_dh_checks_and_their_order(fn, batch, changes, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        _dh_call(fn, batch, **changes)()


def test_base_conversion_errors_pass_through_from_numpy():
    with pytest.raises(ValueError, match="inhomogeneous"):
        _dh_call(FK, base=[[1.0, 0.0], [0.0]])()
    E = _dh_call(FK, base=[[1, 0, 0, 1], [0, 1, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]], return_frames=False)()
    np.testing.assert_allclose(E[:3, 3], [4.0, 2.0, 3.0])


# ---- DH kinematics ------------------------------------------------------------------

def _pose_chain_reference(chain, q, base=None, tool=None):
    """The same configuration through _dh_pose_chain with the joint value folded
    into theta (revolute) or d (prismatic) and q = 0, which gives that module's
    theta' = (theta + q) + (offset + 0) -- the addition order used here."""
    revolute = chain["joint_type"] != 0
    folded = dict(chain, theta=np.where(revolute, chain["theta"] + q, chain["theta"]),
                  d=np.where(revolute, chain["d"], chain["d"] + q))
    zero = np.zeros((1, len(q)))
    args = _dh(folded) + (zero,)
    return (pc.forward_kinematics_batch_dh(*args, base=base, tool=tool)[0],
            pc.geometric_jacobian_batch_dh(*args, base=base, tool=tool)[0],
            pc.chain_positions_batch_dh(*args, base=base, tool=tool)[0])


@pytest.mark.parametrize("n", [1, 6, 7])
@pytest.mark.parametrize("frames", ["none", "rigid", "non-rigid base"])
def test_kinematics_match_pose_chain_bitwise(n, frames):
    rng = np.random.default_rng(n)
    chain = random_chain(rng, n)
    Q = rng.uniform(-np.pi, np.pi, (4, n))
    base = tool = None
    if frames == "rigid":
        base, tool = _rigid(rng), _rigid(rng)
    elif frames == "non-rigid base":
        base, tool = NON_RIGID, _rigid(rng)
    E_batch = FKB(*_dh(chain), Q, base, tool)
    J_batch = JB(*_dh(chain), Q, base=base, tool=tool)
    assert E_batch.shape == (4, 4, 4) and J_batch.shape == (4, 6, n)
    for s in range(4):
        E_ref, J_ref, P_ref = _pose_chain_reference(chain, Q[s], base, tool)
        E, F = FK(*_dh(chain), Q[s], base=base, tool=tool)
        np.testing.assert_array_equal(E, E_ref)
        np.testing.assert_array_equal(E_batch[s], E_ref)
        np.testing.assert_array_equal(J(*_dh(chain), Q[s], base, tool), J_ref)
        np.testing.assert_array_equal(J_batch[s], J_ref)
        t = 0 if tool is None else 1
        assert F.shape == (n + 1 + t, 4, 4)
        np.testing.assert_array_equal(F[:, :3, 3], P_ref)  # frame origins are the chain points
        np.testing.assert_array_equal(F[-1], E)


def test_zero_offsets_equal_pose_chain_batch_bitwise():
    rng = np.random.default_rng(5)
    chain = dict(random_chain(rng, 6), offset=np.zeros(6))
    Q = rng.uniform(-3, 3, (50, 6))
    base, tool = _rigid(rng), _rigid(rng)
    np.testing.assert_array_equal(FKB(*_dh(chain), Q, base, tool),
                                  pc.forward_kinematics_batch_dh(*_dh(chain), Q, base, tool))
    np.testing.assert_array_equal(JB(*_dh(chain), Q, base, tool),
                                  pc.geometric_jacobian_batch_dh(*_dh(chain), Q, base, tool))


@pytest.mark.parametrize("joint_type", [1, 0])
def test_joint_value_is_added_to_the_constant_before_the_offset(joint_type):
    # (0.1 + 0.2) + 0.3 and 0.1 + (0.3 + 0.2) differ in the last bit.
    assert (0.1 + 0.2) + 0.3 != 0.1 + (0.3 + 0.2)
    args = (np.zeros(1), np.zeros(1), np.full(1, 0.1), np.full(1, 0.1), np.array([joint_type], np.int8),
            np.full(1, 0.3), np.full(1, 0.2))
    E = FK(*args, return_frames=False)
    ours = (0.1 + 0.2) + 0.3
    if joint_type:
        assert E[0, 0] == math.cos(ours) and E[1, 0] == math.sin(ours) and E[2, 3] == 0.1
    else:
        assert E[2, 3] == ours and E[0, 0] == math.cos(0.1)
    other = pc.forward_kinematics_batch_dh(*args[:6], args[6][None, :])[0]
    assert not np.array_equal(E, other)


def test_planar_arm_frames_and_jacobian():
    q = np.array([0.0, np.pi / 2])
    E, F = FK(*_planar(), q)
    np.testing.assert_allclose(E[:3, 3], [1.0, 1.0, 0.0], atol=1e-15)
    np.testing.assert_array_equal(F[0], np.eye(4))
    np.testing.assert_allclose(F[:, :3, 3], [[0, 0, 0], [1, 0, 0], [1, 1, 0]], atol=1e-15)
    Jq = J(*_planar(), q)
    np.testing.assert_allclose(Jq[:, 0], [-1, 1, 0, 0, 0, 1], atol=1e-15)
    np.testing.assert_allclose(Jq[:, 1], [-1, 0, 0, 0, 0, 1], atol=1e-15)


def test_frames_with_tool_hold_base_flange_and_end():
    rng = np.random.default_rng(2)
    chain = random_chain(rng, 4)
    q = rng.uniform(-1, 1, 4)
    base, tool = _rigid(rng), _rigid(rng)
    E, F = FK(*_dh(chain), q, base, tool)
    assert F.shape == (6, 4, 4)
    np.testing.assert_array_equal(F[0], base)
    np.testing.assert_array_equal(F[4], FK(*_dh(chain), q, base, None, False))
    np.testing.assert_array_equal(F[5], E)
    for j in range(1, 4):  # frame after joint j-1 is the end of the truncated chain
        sub = tuple(x[:j] for x in _dh(chain))
        np.testing.assert_array_equal(F[j], FK(*sub, q[:j], base, return_frames=False))


@pytest.mark.parametrize("flag, frames", [(None, False), (False, False), (0, False), ("", False),
                                          (True, True), (1, True), ("no", True), ([0], True)])
def test_return_frames_truth_value(flag, frames):
    result = FK(*_planar(), np.zeros(2), return_frames=flag)
    assert isinstance(result, tuple) == frames
    if frames:
        assert len(result) == 2 and result[1].shape == (3, 4, 4)
    else:
        assert result.shape == (4, 4)


def test_empty_chain_and_empty_batch():
    e = np.zeros(0)
    empty = (e, e, e, e, np.zeros(0, np.int8), e)
    base, tool = _rigid(np.random.default_rng(0)), _rigid(np.random.default_rng(1))
    E, F = FK(*empty, e, base=base)
    np.testing.assert_array_equal(E, base)
    assert F.shape == (1, 4, 4) and np.array_equal(F[0], base)
    E, F = FK(*empty, e, base=base, tool=tool)
    np.testing.assert_array_equal(E, pc.forward_kinematics_batch_dh(*empty, np.zeros((1, 0)), base, tool)[0])
    assert F.shape == (2, 4, 4) and np.array_equal(F[1], E)
    assert J(*empty, e).shape == (6, 0)
    assert JB(*empty, np.zeros((3, 0))).shape == (3, 6, 0)
    np.testing.assert_array_equal(FKB(*empty, np.zeros((2, 0)), tool=tool), np.stack([tool, tool]))
    chain = random_chain(np.random.default_rng(0), 3)
    assert FKB(*_dh(chain), np.zeros((0, 3))).shape == (0, 4, 4)
    assert JB(*_dh(chain), np.zeros((0, 3))).shape == (0, 6, 3)


def test_strided_reversed_and_read_only_inputs_are_read_in_place():
    rng = np.random.default_rng(9)
    chain = random_chain(rng, 5)
    Q = rng.uniform(-1, 1, (3, 5))
    base = _rigid(rng)
    expected = (FKB(*_dh(chain), Q, base), JB(*_dh(chain), Q, base), FK(*_dh(chain), Q[1], base))

    def spread(x):  # the same values at every other position, in reverse order
        wide = np.zeros((2 * len(x),) + x.shape[1:], x.dtype)
        wide[1::2] = x[::-1]
        return wide[::-2][:]

    strided = tuple(spread(x) for x in _dh(chain))
    for x, y in zip(strided, _dh(chain)):
        assert not x.flags.c_contiguous and np.array_equal(x, y)
    Qf = np.asfortranarray(Q)
    base_view = np.asfortranarray(base)
    readonly = tuple(x.copy() for x in _dh(chain))
    for x in readonly + (Qf, base_view):
        x.flags.writeable = False
    for dh, q, b in [(strided, Qf, base_view), (readonly, Qf, base_view)]:
        np.testing.assert_array_equal(FKB(*dh, q, b), expected[0])
        np.testing.assert_array_equal(JB(*dh, q, b), expected[1])
        E, F = FK(*dh, q[1], b)
        np.testing.assert_array_equal(E, expected[2][0])
        np.testing.assert_array_equal(F, expected[2][1])
    assert np.array_equal(base_view, base)


def test_results_are_fresh_arrays_and_inputs_stay_untouched():
    rng = np.random.default_rng(4)
    chain = random_chain(rng, 3)
    base = _rigid(rng)
    before = [x.copy() for x in _dh(chain)] + [base.copy()]
    E, F = FK(*_dh(chain), np.zeros(3), base)
    F[0, 0, 0] = 99.0
    E[0, 0] = 99.0
    for x, y in zip(list(_dh(chain)) + [base], before):
        np.testing.assert_array_equal(x, y)
    assert E.flags.c_contiguous and F.flags.owndata


def test_jacobian_matches_finite_differences():
    rng = np.random.default_rng(12)
    chain = random_chain(rng, 6)
    q = rng.uniform(-1, 1, 6)
    base, tool = _rigid(rng), _rigid(rng)
    Jq = J(*_dh(chain), q, base, tool)
    R = FK(*_dh(chain), q, base, tool, False)[:3, :3]
    h = 1e-6
    for j in range(6):
        dq = np.zeros(6)
        dq[j] = h
        plus = FK(*_dh(chain), q + dq, base, tool, False)
        minus = FK(*_dh(chain), q - dq, base, tool, False)
        np.testing.assert_allclose(Jq[:3, j], (plus[:3, 3] - minus[:3, 3]) / (2 * h), atol=1e-8)
        if chain["joint_type"][j] != 0:
            dR = (plus[:3, :3] - minus[:3, :3]) / (2 * h) @ R.T
            np.testing.assert_allclose(Jq[3:, j], [dR[2, 1], dR[0, 2], dR[1, 0]], atol=1e-7)
        else:
            np.testing.assert_array_equal(Jq[3:, j], 0.0)


# ---- quaternions, rotation matrices and angles ---------------------------------------------

def test_quaternion_to_matrix_matches_scipy():
    rng = np.random.default_rng(0)
    for _ in range(50):
        q = rng.standard_normal(4) * rng.uniform(0.1, 10.0)
        np.testing.assert_allclose(rch.quaternion_to_matrix(q),
                                   Rotation.from_quat(q, scalar_first=True).as_matrix(), atol=1e-14)
        np.testing.assert_array_equal(rch.quaternion_to_matrix(q), rch.quaternion_to_matrix(-q))


def test_quaternion_to_matrix_entry_order():
    w, x, y, z = 0.7, -0.2, 0.5, 0.3
    n = math.sqrt(((w * w + x * x) + y * y) + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    expected = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]
    np.testing.assert_array_equal(rch.quaternion_to_matrix((0.7, -0.2, 0.5, 0.3)), expected)


@pytest.mark.parametrize("q", [(1, 0, 0, 0), [2.0, 0.0, 0.0, 0.0], [[1, 0], [0, 0]], np.array([[1.0, 0, 0, 0]])])
def test_quaternion_to_matrix_identity_from_any_four_numbers(q):
    R = rch.quaternion_to_matrix(q)
    assert R.shape == (3, 3) and R.dtype == np.float64
    np.testing.assert_array_equal(R, np.eye(3))


@pytest.mark.parametrize("q, message", [
    ((0, 0, 0, 0), "Quaternion must be non-zero"),
    ((1, 0, 0), "Expected a 4-vector (w, x, y, z)"),
    ((1, 0, 0, 0, 0), "Expected a 4-vector (w, x, y, z)"),
    (1.0, "Expected a 4-vector (w, x, y, z)"),
])
def test_quaternion_to_matrix_errors(q, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        rch.quaternion_to_matrix(q)


def test_quaternion_to_matrix_nan_propagates():
    assert np.isnan(rch.quaternion_to_matrix([np.nan, 0, 0, 1])).all()
    with pytest.raises(ValueError):
        rch.quaternion_to_matrix(["a", 0, 0, 1])  # NumPy's own conversion error


@pytest.mark.parametrize("R, expected", [
    (np.eye(3), [1, 0, 0, 0]),                 # trace > 0
    (np.diag([1.0, -1.0, -1.0]), [0, 1, 0, 0]),  # M00 largest
    (np.diag([-1.0, 1.0, -1.0]), [0, 0, 1, 0]),  # M11 > M22
    (np.diag([-1.0, -1.0, 1.0]), [0, 0, 0, 1]),  # M00 == M11 falls through to the last branch
])
def test_matrix_to_quaternion_branches(R, expected):
    q = rch.matrix_to_quaternion(R)
    assert q.shape == (4,) and q.dtype == np.float64
    np.testing.assert_array_equal(q, expected)


def test_matrix_to_quaternion_matches_scipy_and_round_trips():
    rng = np.random.default_rng(1)
    rotations = list(Rotation.random(40, random_state=rng))
    # near half-turns about each axis reach every branch
    rotations += [Rotation.from_rotvec(np.pi * 0.999 * np.eye(3)[k]) for k in range(3)]
    for rot in rotations:
        R = rot.as_matrix()
        q = rch.matrix_to_quaternion(R)
        ref = rot.as_quat(scalar_first=True)
        np.testing.assert_allclose(q * np.sign(q @ ref), ref, atol=1e-12)
        np.testing.assert_allclose(math.fsum(q * q), 1.0, atol=1e-15)
        np.testing.assert_allclose(rch.quaternion_to_matrix(q), R, atol=1e-14)


def test_matrix_to_euler_matches_scipy_and_round_trips():
    rng = np.random.default_rng(2)
    for rot in Rotation.random(40, random_state=rng):
        R = rot.as_matrix()
        rpy = rch.matrix_to_euler(R)
        np.testing.assert_allclose(rpy, rot.as_euler("xyz"), atol=1e-12)
        roll, pitch, yaw = rpy
        np.testing.assert_allclose(Rotation.from_euler("ZYX", [yaw, pitch, roll]).as_matrix(), R, atol=1e-14)


def test_matrix_to_euler_edge_cases():
    rpy = rch.matrix_to_euler(np.eye(3))
    np.testing.assert_array_equal(rpy, [0.0, 0.0, 0.0])
    assert list(np.signbit(rpy)) == [False, True, False]  # pitch is arcsin(-0.0)
    # gimbal lock: pitch = +pi/2, yaw folded into roll
    R = Rotation.from_euler("ZYX", [0.4, np.pi / 2, 0.1]).as_matrix()
    R[2, 0] = -1.0
    roll, pitch, yaw = rch.matrix_to_euler(R)
    assert pitch == np.arcsin(1.0) and yaw == 0.0 and roll == np.arctan2(-R[1, 2], R[1, 1])
    R[2, 0] = -1.0000001  # clipped into the arcsine's domain
    assert rch.matrix_to_euler(R)[1] == np.arcsin(1.0)
    R[2, 0] = 1.5
    assert rch.matrix_to_euler(R)[1] == np.arcsin(-1.0)
    assert np.isnan(rch.matrix_to_euler(np.full((3, 3), np.nan))[[0, 1]]).all()


@pytest.mark.parametrize("fn", [rch.matrix_to_quaternion, rch.matrix_to_euler])
@pytest.mark.parametrize("R, exc, message", [
    (np.eye(4), ValueError, "Expected a 3x3 matrix"),
    (np.zeros((3, 2)), ValueError, "Expected a 3x3 matrix"),
    (np.zeros(9), ValueError, DIMS.format(2, 1)),
    (np.zeros((1, 3, 3)), ValueError, DIMS.format(2, 3)),
    (None, ValueError, DIMS.format(2, 0)),
])
def test_rotation_matrix_shape_errors(fn, R, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        fn(R)


# ---- transforms and points ---------------------------------------------------------------

def test_invert_transform():
    rng = np.random.default_rng(3)
    for _ in range(10):
        T = _rigid(rng)
        inv = rch.invert_transform(T)
        np.testing.assert_allclose(inv, np.linalg.inv(T), atol=1e-14)
        np.testing.assert_array_equal(inv[:3, :3], T[:3, :3].T)
    inv = rch.invert_transform([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    np.testing.assert_array_equal(inv, np.eye(4))
    assert np.signbit(inv[:3, 3]).all()  # -(0.0)
    shift = np.eye(4)
    shift[:3, 3] = [1.0, -2.0, 3.0]
    np.testing.assert_array_equal(rch.invert_transform(shift)[:3, 3], [-1.0, 2.0, -3.0])
    # not rigid: still the transposed block and -R^T t; the bottom row is ignored
    scaled = NON_RIGID.copy()
    scaled[:3, :3] *= 2.0
    view = np.asfortranarray(scaled)
    view.flags.writeable = False
    inv = rch.invert_transform(view)
    R, t = scaled[:3, :3], scaled[:3, 3]
    np.testing.assert_array_equal(inv[:3, :3], R.T)
    np.testing.assert_allclose(inv[:3, 3], -R.T @ t, rtol=0, atol=0)
    np.testing.assert_array_equal(inv[3], [0, 0, 0, 1])


@pytest.mark.parametrize("fn", [rch.invert_transform, lambda T: rch.transform_points(T, np.zeros(3))])
@pytest.mark.parametrize("T, message", [
    (np.zeros((3, 4)), "Expected a 4x4 transform"),
    (np.zeros((4, 4, 1)), DIMS.format(2, 3)),
    (None, DIMS.format(2, 0)),
])
def test_transform_shape_errors(fn, T, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fn(T)


@pytest.mark.parametrize("shape", [(3,), (0, 3), (10, 3), (2, 5, 3), (1, 1, 1, 3)])
def test_transform_points_shapes_and_values(shape):
    rng = np.random.default_rng(4)
    T = NON_RIGID.copy()
    T[:3, :3] = rng.standard_normal((3, 3))
    points = rng.standard_normal(shape)
    out = rch.transform_points(T, points)
    assert out.shape == shape and out.dtype == np.float64
    flat = points.reshape(-1, 3)
    expected = [[((T[r, 0] * x + T[r, 1] * y) + T[r, 2] * z) + T[r, 3] for r in range(3)] for x, y, z in flat]
    np.testing.assert_array_equal(out.reshape(-1, 3), np.reshape(expected, (-1, 3)))
    np.testing.assert_allclose(out, points @ T[:3, :3].T + T[:3, 3], atol=1e-14)


def test_transform_points_reads_strided_and_listed_points():
    T = _rigid(np.random.default_rng(5))
    points = np.random.default_rng(6).standard_normal((6, 3))
    expected = rch.transform_points(T, points)
    np.testing.assert_array_equal(rch.transform_points(T, np.asfortranarray(points)), expected)
    np.testing.assert_array_equal(rch.transform_points(T.tolist(), points.tolist()), expected)
    np.testing.assert_array_equal(rch.transform_points(T, points[::-1])[::-1], expected)


@pytest.mark.parametrize("points", [np.zeros((4, 2)), np.zeros(4), 1.0, np.zeros((3, 0))])
def test_transform_points_shape_error(points):
    with pytest.raises(ValueError, match=re.escape("Points must have shape (..., 3)")):
        rch.transform_points(np.eye(4), points)


# ---- NumPy as the module sees it -------------------------------------------------------

def _fortran(maker):
    return lambda shape, dtype=None: getattr(np, maker)(shape, dtype=dtype, order="F")


def _all_calls():
    rng = np.random.default_rng(8)
    chain = random_chain(rng, 3)
    T = _rigid(rng)
    points = rng.standard_normal((2, 4, 3))
    return [
        lambda: rch.quaternion_to_matrix([0.9, 0.1, -0.3, 0.2]),
        lambda: rch.matrix_to_quaternion(T[:3, :3]),
        lambda: rch.matrix_to_euler(T[:3, :3]),
        lambda: rch.invert_transform(T),
        lambda: rch.transform_points(T, points),
        lambda: FK(*_dh(chain), np.ones(3), T, T),
        lambda: FKB(*_dh(chain), np.ones((5, 3)), T, T),
        lambda: J(*_dh(chain), np.ones(3), T, T),
        lambda: JB(*_dh(chain), np.ones((5, 3)), T, T),
    ]


def test_results_are_written_through_the_strides_numpy_hands_back(monkeypatch):
    calls = _all_calls()
    expected = [call() for call in calls]
    monkeypatch.setattr(rch, "np", AlteredNumPy(empty=_fortran("empty"), zeros=_fortran("zeros")))
    for call, want in zip(calls, expected):
        got = call()
        for g, w in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("maker, exc, message", [
    (lambda shape, dtype=None: np.empty(np.atleast_1d(shape) - 1), IndexError,
     "Out of bounds on buffer access (axis 0)"),
    (lambda shape, dtype=None: np.empty(shape, np.float32), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t'"),
    (lambda shape, dtype=None: np.empty((9, 9, 9, 9)), ValueError, "Buffer has wrong number of dimensions"),
    (lambda shape, dtype=None: [0.0], TypeError, "Cannot convert list to numpy.ndarray"),
])
def test_results_from_an_altered_maker_are_checked_before_writing(monkeypatch, maker, exc, message):
    monkeypatch.setattr(rch, "np", AlteredNumPy(empty=maker, zeros=maker))
    for call in _all_calls():
        with pytest.raises(exc, match=re.escape(message)):
            call()


def test_numpy_is_looked_up_at_the_moment_of_use(monkeypatch, numpy_spy):
    seen = numpy_spy(rch)
    rch.invert_transform(np.eye(4))
    assert seen == ["asarray", "float64", "empty", "float64"]
    seen.clear()
    rch.matrix_to_euler(np.eye(3))
    assert seen[2:6] == ["arcsin", "cos", "arctan2", "arctan2"]
    monkeypatch.delattr(rch, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        rch.quaternion_to_matrix([1, 0, 0, 0])
