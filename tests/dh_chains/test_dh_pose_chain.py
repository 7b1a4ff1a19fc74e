"""_dh_pose_chain: batched end transforms, Jacobians and chain points of DH chains."""
import math
import re

import numpy as np
import pytest

import _dh_pose_chain as pc
from dh_reference import IDENTITY, jacobian, random_chain, walk
from lock_probe import back_to_back, lockout_share

FUNCTIONS = [pc.forward_kinematics_batch_dh, pc.geometric_jacobian_batch_dh,
             pc.chain_positions_batch_dh]

NON_RIGID_BASE = np.array([[0.0, -1.0, 0.0, 0.3],
                           [1.0, 0.0, 0.0, -0.2],
                           [0.0, 0.0, 1.0, 0.5],
                           [0.0, 0.0, 1.0, 1.0]])


def _args(chain, q):
    return (chain["a"], chain["alpha"], chain["d"], chain["theta"], chain["joint_type"],
            chain["offset"], q)


def _rigid(rng):
    Q, _ = np.linalg.qr(rng.standard_normal((3, 3)))
    T = np.eye(4)
    T[:3, :3] = Q
    T[:3, 3] = rng.uniform(-1, 1, 3)
    return T


@pytest.mark.parametrize("n", [6, 7])
@pytest.mark.parametrize("frames", ["none", "rigid", "non-rigid base"])
def test_matches_link_transform_product_bitwise(n, frames):
    rng = np.random.default_rng(n)
    chain = random_chain(rng, n)
    q = rng.uniform(-np.pi, np.pi, (5, n))
    base = tool = None
    if frames == "rigid":
        base, tool = _rigid(rng), _rigid(rng)
    elif frames == "non-rigid base":
        base, tool = NON_RIGID_BASE, _rigid(rng)
    E = pc.forward_kinematics_batch_dh(*_args(chain, q), base=base, tool=tool)
    J = pc.geometric_jacobian_batch_dh(*_args(chain, q), base, tool)
    P = pc.chain_positions_batch_dh(*_args(chain, q), base=base, tool=tool)
    t = 0 if tool is None else 1
    assert E.shape == (5, 4, 4) and J.shape == (5, 6, n) and P.shape == (5, n + 1 + t, 3)
    for s in range(5):
        E_ref, _, P_ref = walk(chain, q[s], base, tool)
        np.testing.assert_array_equal(E[s], E_ref)
        np.testing.assert_array_equal(P[s], P_ref)
        np.testing.assert_array_equal(J[s], jacobian(chain, q[s], base, tool))


def test_non_rigid_base_propagates_its_last_row():
    chain = random_chain(np.random.default_rng(3), 3)
    q = np.zeros((1, 3))
    E = pc.forward_kinematics_batch_dh(*_args(chain, q), base=NON_RIGID_BASE)
    E_rigid = pc.forward_kinematics_batch_dh(*_args(chain, q), base=np.vstack(
        [NON_RIGID_BASE[:3], [0, 0, 0, 1]]))
    assert not np.array_equal(E[0, 3], [0, 0, 0, 1])
    assert not np.array_equal(E, E_rigid)


def test_two_link_planar_arm():
    z = np.zeros(2)
    args = (np.ones(2), z, z, z, np.ones(2, np.int8), z, np.array([[0.0, np.pi / 2]]))
    E = pc.forward_kinematics_batch_dh(*args)
    np.testing.assert_allclose(E[0, :3, 3], [1.0, 1.0, 0.0], atol=1e-15)
    np.testing.assert_allclose(pc.chain_positions_batch_dh(*args)[0],
                               [[0, 0, 0], [1, 0, 0], [1, 1, 0]], atol=1e-15)
    J = pc.geometric_jacobian_batch_dh(*args)[0]
    np.testing.assert_allclose(J[:, 0], [-1, 1, 0, 0, 0, 1], atol=1e-15)
    np.testing.assert_allclose(J[:, 1], [-1, 0, 0, 0, 0, 1], atol=1e-15)


def test_jacobian_matches_finite_differences_of_end_point():
    rng = np.random.default_rng(11)
    chain = random_chain(rng, 7)
    base, tool = _rigid(rng), _rigid(rng)
    q = rng.uniform(-2, 2, (1, 7))
    J = pc.geometric_jacobian_batch_dh(*_args(chain, q), base, tool)[0]
    h = 1e-6
    for j in range(7):
        dq = np.zeros((2, 7))
        dq[0, j], dq[1, j] = h, -h
        E = pc.forward_kinematics_batch_dh(*_args(chain, q + dq), base, tool)
        np.testing.assert_allclose((E[0, :3, 3] - E[1, :3, 3]) / (2 * h), J[:3, j], atol=1e-8)
        if chain["joint_type"][j] == 0:
            assert np.array_equal(J[3:, j], [0.0, 0.0, 0.0])


def test_joint_value_rule_and_codes():
    # theta' = theta + (offset + q): the offset and q are added first.
    one = np.ones(1, np.int8)
    E = pc.forward_kinematics_batch_dh([1.0], [0.0], [0.0], [0.7], one, [0.1], [[0.2]])
    assert E[0, 0, 3] == math.cos(0.7 + (0.1 + 0.2))
    # Only code 0 is prismatic; a prismatic joint keeps its theta, a revolute one its d.
    codes = np.array([1, -1, 2, 127], np.int8)
    q = np.array([[0.4]])
    ref = pc.forward_kinematics_batch_dh([0.5], [0.3], [0.5], [0.2], [1], [0.0], q)
    for code in codes:
        E = pc.forward_kinematics_batch_dh([0.5], [0.3], [0.5], [0.2], [code], [0.0], q)
        np.testing.assert_array_equal(E, ref)
    E = pc.forward_kinematics_batch_dh([0.0], [0.0], [0.0], [0.3], [0], [0.0], q)
    assert E[0, 2, 3] == 0.4 and E[0, 0, 0] == math.cos(0.3)
    # joint_type as floats is cast: 0.5 -> 0 (prismatic), 1.9 -> 1 (revolute).
    a = np.array([0.5, 0.5])
    z = np.zeros(2)
    q2 = np.array([[0.3, 0.6]])
    np.testing.assert_array_equal(
        pc.forward_kinematics_batch_dh(a, z, z, z, [0.5, 1.9], z, q2),
        pc.forward_kinematics_batch_dh(a, z, z, z, np.array([0, 1], np.int8), z, q2))


def test_empty_batch_and_empty_chain():
    chain = random_chain(np.random.default_rng(0), 3)
    empty = np.zeros((0, 3))
    assert pc.forward_kinematics_batch_dh(*_args(chain, empty)).shape == (0, 4, 4)
    assert pc.geometric_jacobian_batch_dh(*_args(chain, empty)).shape == (0, 6, 3)
    assert pc.chain_positions_batch_dh(*_args(chain, empty), tool=np.eye(4)).shape == (0, 5, 3)
    base, tool = _rigid(np.random.default_rng(1)), _rigid(np.random.default_rng(2))
    no_joints = (np.zeros(0),) * 4 + (np.zeros(0, np.int8), np.zeros(0), np.zeros((2, 0)))
    E = pc.forward_kinematics_batch_dh(*no_joints, base=base, tool=tool)
    np.testing.assert_array_equal(E[1], walk({"a": []}, [], base, tool)[0])
    assert pc.geometric_jacobian_batch_dh(*no_joints).shape == (2, 6, 0)
    P = pc.chain_positions_batch_dh(*no_joints, base=base, tool=tool)
    np.testing.assert_array_equal(P[0], [base[:3, 3], E[0, :3, 3]])
    np.testing.assert_array_equal(pc.chain_positions_batch_dh(*no_joints, base=base)[0],
                                  [base[:3, 3]])


def test_identity_tool_still_adds_a_point():
    chain = random_chain(np.random.default_rng(5), 4)
    q = np.random.default_rng(6).uniform(-1, 1, (3, 4))
    P = pc.chain_positions_batch_dh(*_args(chain, q), tool=IDENTITY)
    P0 = pc.chain_positions_batch_dh(*_args(chain, q))
    assert P.shape == (3, 6, 3) and P0.shape == (3, 5, 3)
    np.testing.assert_array_equal(P[:, 5], P[:, 4])
    np.testing.assert_array_equal(P[:, :5], P0)


def test_base_as_nested_integer_list_and_keywords():
    chain = random_chain(np.random.default_rng(7), 3)
    q = np.zeros((1, 3))
    ints = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    np.testing.assert_array_equal(
        pc.forward_kinematics_batch_dh(q=q, base=ints, **chain),
        pc.forward_kinematics_batch_dh(*_args(chain, q)))


OK = dict(a=np.ones(2), alpha=np.zeros(2), d=np.zeros(2), theta=np.zeros(2),
          joint_type=np.ones(2, np.int8), offset=np.zeros(2), q=np.zeros((3, 2)))


@pytest.mark.parametrize("change, message", [
    (dict(alpha=np.zeros((2, 1)), d=np.zeros(1)), "alpha must be a 1D array"),
    (dict(joint_type=np.ones((2, 1), np.int8)), "joint_type must be a 1D array"),
    (dict(a=5.0), "a must be a 1D array"),
    (dict(offset=np.zeros(3)), "DH parameter arrays must have the same length"),
    (dict(theta=np.zeros(1)), "DH parameter arrays must have the same length"),
    (dict(q=np.zeros(2)), "q must have shape (n_samples, n_joints)"),
    (dict(q=np.zeros((5, 3))), "q must have shape (n_samples, n_joints)"),
    (dict(q=np.zeros((5, 3)), base="x"), "q must have shape (n_samples, n_joints)"),
    (dict(base=np.eye(4).ravel()), "base must have shape (4, 4)"),
    (dict(base=np.eye(4)[None]), "base must have shape (4, 4)"),
    (dict(base=np.eye(4)[:, :, None]), "base must have shape (4, 4)"),
    (dict(base=[[1, 0], [0]]), "base must be array-like"),
    (dict(base="abc", tool=[[1], [1, 2]]), "base must be array-like"),
    (dict(tool=[[1, 0, 0, 0], [0, 1]]), "tool must be array-like"),
    (dict(tool=np.eye(3)), "tool must have shape (4, 4)"),
])
@pytest.mark.parametrize("fn", FUNCTIONS)
def test_argument_errors_in_order(fn, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fn(**(OK | change))


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_unconvertible_array_is_a_type_error(fn):
    with pytest.raises(TypeError):
        fn(**(OK | dict(a=["x", "y"])))


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize("n_samples, n", [(4, 1024), (3, 1024), (3000, 7)])
def test_threaded_equals_serial(fn, n_samples, n):
    rng = np.random.default_rng(n_samples + n)
    chain = random_chain(rng, n)
    q = rng.uniform(-np.pi, np.pi, (n_samples, n))
    base, tool = _rigid(rng), _rigid(rng)
    whole = fn(*_args(chain, q), base, tool)
    # Three rows at a time always run on the calling thread.
    parts = np.concatenate([fn(*_args(chain, q[i:i + 3]), base, tool)
                            for i in range(0, n_samples, 3)])
    np.testing.assert_array_equal(whole, parts)


# A 7-joint chain over 20,000 configurations: the walks run on the worker
# threads with the lock released; validation, the base and tool and the
# (uninitialised) result take microseconds with it held. Calls of a few ms back
# to back: a function that held the lock through its walks would keep the other
# thread out for all of them.
LOCK_CHAIN = random_chain(np.random.default_rng(31), 7)
LOCK_Q = np.random.default_rng(32).uniform(-np.pi, np.pi, (20_000, 7))
LOCK_ARGS = _args(LOCK_CHAIN, LOCK_Q) + (_rigid(np.random.default_rng(33)), None)


@pytest.mark.parametrize("fn, times", [
    pytest.param(pc.forward_kinematics_batch_dh, 90, id="forward_kinematics_batch_dh"),
    pytest.param(pc.geometric_jacobian_batch_dh, 90, id="geometric_jacobian_batch_dh"),
    pytest.param(pc.chain_positions_batch_dh, 120, id="chain_positions_batch_dh"),
])
def test_walks_run_without_the_interpreter_lock(fn, times):
    elapsed, share = lockout_share(back_to_back(fn, LOCK_ARGS, times))
    assert share < 0.5, (elapsed, share)
