"""_link_tree_algebra: end transforms, chain points and geometric Jacobians of
URDF joint paths, path validation and the module's registration."""
import math
import re

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import _link_tree_algebra as lt
from conftest import misaligned
from lock_probe import back_to_back, lockout_share
from urdf_reference import (chain_positions, forward_kinematics, jacobian, n_active, path_args,
                            random_path, random_transform)

KINEMATICS = ["forward_kinematics_batch_urdf", "chain_positions_batch_urdf",
              "geometric_jacobian_batch_urdf"]
REFERENCE = {"forward_kinematics_batch_urdf": forward_kinematics,
             "chain_positions_batch_urdf": chain_positions,
             "geometric_jacobian_batch_urdf": jacobian}


def test_registration():
    assert lt.__doc__ == "Accelerated general URDF spatial kinematics and dynamics."
    names = [k for k, v in vars(lt).items() if callable(v) and not k.startswith("__")]
    assert names == KINEMATICS + ["spatial_dynamics_batch_urdf", "inverse_dynamics_batch_urdf"]
    for name in KINEMATICS:
        assert getattr(lt, name).__doc__.splitlines()[0].startswith(
            f"{name}(origin_xyz: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
            "origin_rpy: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
            "axis: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
            "joint_type: typing.Annotated[numpy.typing.ArrayLike, numpy.int8], "
            "q: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
            "base: object = None, tool: object = None)")
        # No docstring beyond the signature.
        assert len(getattr(lt, name).__doc__.strip().splitlines()) == 1


# ---- results against the reference walk -------------------------------------------

PATHS = {
    "mixed": [1, 0, 2, 1, 1, 0, 2, 1],
    "revolute": [1] * 7,
    "prismatic": [2, 2, 2],
    "fixed only": [0, 0, 0],
    "fixed ends": [0, 1, 2, 0],
    "empty": [],
}


@pytest.mark.parametrize("with_base, with_tool", [(False, False), (True, True), (True, False),
                                                  (False, True)])
@pytest.mark.parametrize("codes", PATHS.values(), ids=PATHS.keys())
@pytest.mark.parametrize("fn", KINEMATICS)
def test_matches_reference_walk_bitwise(fn, codes, with_base, with_tool):
    rng = np.random.default_rng(len(codes))
    path = random_path(rng, codes)
    q = rng.uniform(-np.pi, np.pi, (5, n_active(path)))
    base = random_transform(rng) if with_base else None
    tool = random_transform(rng) if with_tool else None
    result = getattr(lt, fn)(*path_args(path), q, base=base, tool=tool)
    expected = np.array([REFERENCE[fn](path, row, base, tool) for row in q])
    assert result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


def test_axis_is_normalised_twice():
    # u = axis / |axis| gives z (the Jacobian column), k = u / |u| the motion.
    args = (np.zeros((1, 3)), np.zeros((1, 3)), [[1.0, 1.0, 0.0]], np.array([2], np.int8))
    q = np.ones((1, 1))
    E = lt.forward_kinematics_batch_urdf(*args, q)[0]
    J = lt.geometric_jacobian_batch_urdf(*args, q)[0]
    assert E[0, 3] == E[1, 3] == 0.7071067811865476
    assert J[0, 0] == J[1, 0] == 0.7071067811865475
    assert not J[3:].any()


def test_origin_rotation_is_extrinsic_xyz():
    rng = np.random.default_rng(3)
    rpy = rng.uniform(-np.pi, np.pi, (4, 3))
    for angles in rpy:
        E = lt.forward_kinematics_batch_urdf(np.zeros((1, 3)), [angles], np.zeros((1, 3)),
                                             np.zeros(1, np.int8), np.zeros((1, 0)))[0]
        np.testing.assert_allclose(E[:3, :3], Rotation.from_euler("xyz", angles).as_matrix(),
                                   atol=1e-15)


def test_jacobian_against_finite_differences_of_forward_kinematics():
    rng = np.random.default_rng(7)
    path = random_path(rng, [1, 2, 0, 1, 1, 2, 1])
    a = n_active(path)
    base, tool = random_transform(rng), random_transform(rng)
    q0 = rng.uniform(-2, 2, a)
    h = 1e-6
    steps = np.vstack([q0 + h * e for e in np.eye(a)] + [q0 - h * e for e in np.eye(a)])
    E = lt.forward_kinematics_batch_urdf(*path_args(path), steps, base, tool)
    Ep, Em = E[:a], E[a:]
    J = lt.geometric_jacobian_batch_urdf(*path_args(path), q0[None], base, tool)[0]
    R = lt.forward_kinematics_batch_urdf(*path_args(path), q0[None], base, tool)[0, :3, :3]
    for i in range(a):
        np.testing.assert_allclose(J[:3, i], (Ep[i, :3, 3] - Em[i, :3, 3]) / (2 * h), atol=1e-8)
        W = (Ep[i, :3, :3] - Em[i, :3, :3]) / (2 * h) @ R.T  # skew matrix of the angular velocity
        np.testing.assert_allclose(J[3:, i], [W[2, 1], W[0, 2], W[1, 0]], atol=1e-8)


def test_single_revolute_joint_cases():
    args = (np.zeros((1, 3)), np.zeros((1, 3)), [[0.0, 0.0, 1.0]], np.array([1], np.int8))
    E = lt.forward_kinematics_batch_urdf(*args, [[math.pi / 2]])[0]
    np.testing.assert_allclose(E[:3, 0], [0.0, 1.0, 0.0], atol=1e-16)
    # An axis of any length gives the same results.
    long_axis = args[:2] + ([[0.0, 0.0, 2.0]],) + args[3:]
    q = np.random.default_rng(0).uniform(-3, 3, (6, 1))
    for fn in KINEMATICS:
        np.testing.assert_array_equal(getattr(lt, fn)(*args, q), getattr(lt, fn)(*long_axis, q))
    # The joint sits at its origin for every q: the second chain point stays put.
    moved = ([[1.0, 0.0, 0.0]],) + args[1:]
    P = lt.chain_positions_batch_urdf(*moved, q)
    np.testing.assert_array_equal(P[:, 1], np.tile([1.0, 0.0, 0.0], (6, 1)))


def test_prismatic_moves_its_own_point_revolute_only_later_ones():
    path = dict(origin_xyz=np.array([[0.0, 0, 0], [0.5, 0, 0], [0.5, 0, 0]]),
                origin_rpy=np.zeros((3, 3)), axis=np.array([[0.0, 0, 1]] * 3),
                joint_type=np.array([1, 2, 0], np.int8))
    P0 = lt.chain_positions_batch_urdf(*path_args(path), [[0.0, 0.0]])[0]
    P1 = lt.chain_positions_batch_urdf(*path_args(path), [[0.0, 0.25]])[0]
    np.testing.assert_array_equal(P0, [[0, 0, 0], [0, 0, 0], [0.5, 0, 0], [1.0, 0, 0]])
    np.testing.assert_array_equal(P1, [[0, 0, 0], [0, 0, 0], [0.5, 0, 0.25], [1.0, 0, 0.25]])
    P2 = lt.chain_positions_batch_urdf(*path_args(path), [[math.pi / 2, 0.0]])[0]
    np.testing.assert_array_equal(P2[:2], P0[:2])
    np.testing.assert_allclose(P2[2:], [[0, 0.5, 0], [0, 1.0, 0]], atol=1e-15)


def test_tool_none_and_identity():
    rng = np.random.default_rng(4)
    path = random_path(rng, [1, 0, 2, 1])
    q = rng.uniform(-1, 1, (3, 3))
    for fn in ["forward_kinematics_batch_urdf", "geometric_jacobian_batch_urdf"]:
        np.testing.assert_array_equal(getattr(lt, fn)(*path_args(path), q),
                                      getattr(lt, fn)(*path_args(path), q, tool=np.eye(4)))
    P = lt.chain_positions_batch_urdf(*path_args(path), q)
    Pt = lt.chain_positions_batch_urdf(*path_args(path), q, tool=np.eye(4))
    assert P.shape == (3, 5, 3) and Pt.shape == (3, 6, 3)
    np.testing.assert_array_equal(Pt[:, :5], P)
    np.testing.assert_array_equal(Pt[:, 5], P[:, 4])


def test_empty_path():
    rng = np.random.default_rng(5)
    base, tool = random_transform(rng), random_transform(rng)
    empty = (np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0, np.int8))
    q = np.zeros((2, 0))
    E = lt.forward_kinematics_batch_urdf(*empty, q, base, tool)
    np.testing.assert_allclose(E, np.broadcast_to(base @ tool, (2, 4, 4)), atol=1e-15)
    P = lt.chain_positions_batch_urdf(*empty, q, base, tool)
    np.testing.assert_array_equal(P[:, 0], np.broadcast_to(base[:3, 3], (2, 3)))
    assert P.shape == (2, 2, 3)
    assert lt.chain_positions_batch_urdf(*empty, q).shape == (2, 1, 3)
    assert lt.geometric_jacobian_batch_urdf(*empty, q, base, tool).shape == (2, 6, 0)


def test_non_rigid_base_and_tool_propagate():
    rng = np.random.default_rng(6)
    path = random_path(rng, [1, 2, 1])
    q = rng.uniform(-1, 1, (2, 3))
    base = rng.uniform(-1, 1, (4, 4))
    tool = rng.uniform(-1, 1, (4, 4))
    for fn in KINEMATICS:
        np.testing.assert_array_equal(getattr(lt, fn)(*path_args(path), q, base, tool),
                                      [REFERENCE[fn](path, row, base, tool) for row in q])


def test_argument_forms():
    rng = np.random.default_rng(8)
    path = random_path(rng, [1, 2, 0, 1])
    q = rng.uniform(-1, 1, (3, 3))
    expected = lt.forward_kinematics_batch_urdf(*path_args(path), q)
    # Keywords, nested lists, an integer identity base, misaligned and strided views.
    assert np.array_equal(lt.forward_kinematics_batch_urdf(
        origin_xyz=path["origin_xyz"].tolist(), origin_rpy=path["origin_rpy"], axis=path["axis"],
        joint_type=[1, 2, 0, 1], q=q.tolist(), base=[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
        tool=None), expected)
    assert np.array_equal(lt.forward_kinematics_batch_urdf(
        misaligned(path["origin_xyz"]), misaligned(path["origin_rpy"]), misaligned(path["axis"]),
        path["joint_type"], misaligned(q)), expected)
    assert np.array_equal(lt.forward_kinematics_batch_urdf(
        *path_args(path)[:3], path["joint_type"].astype(np.int64), np.asfortranarray(q)), expected)
    # Codes narrow under the forced cast: 257 becomes 1 (revolute).
    assert np.array_equal(lt.forward_kinematics_batch_urdf(
        *path_args(path)[:3], np.array([257, 2, 256, 1]), q), expected)


# ---- validation ------------------------------------------------------------------

NAN = float("nan")
P3 = np.zeros((2, 3))
VALID = dict(origin_xyz=P3, origin_rpy=P3, axis=np.array([[0.0, 0, 1], [1.0, 0, 0]]),
             joint_type=np.array([1, 2], np.int8), q=np.zeros((3, 2)))


@pytest.mark.parametrize("change, message", [
    (dict(origin_xyz=np.zeros((2, 4)), origin_rpy=np.zeros(3)), "URDF chain arrays have invalid shapes"),
    (dict(origin_rpy=np.zeros(6)), "URDF chain arrays have invalid shapes"),
    (dict(axis=np.zeros((2, 3, 1))), "URDF chain arrays have invalid shapes"),
    (dict(joint_type=np.zeros((2, 1), np.int8), origin_xyz=np.zeros((3, 3))),
     "URDF chain arrays have invalid shapes"),
    (dict(origin_xyz=np.zeros((0, 3))), "URDF chain arrays must have the same path length"),
    (dict(joint_type=np.array([1, 2, 0], np.int8), axis=np.zeros((2, 3))),
     "URDF chain arrays must have the same path length"),
    (dict(joint_type=np.array([1, 3], np.int8), q=np.zeros((0, 5))),
     "URDF joint type codes must be 0, 1, or 2"),
    (dict(joint_type=np.array([-1, 1], np.int8)), "URDF joint type codes must be 0, 1, or 2"),
    (dict(q=np.zeros((0, 2)), origin_xyz=np.full((2, 3), NAN)),
     "q must have shape (n_samples, n_active_joints)"),
    (dict(q=np.zeros((3, 3))), "q must have shape (n_samples, n_active_joints)"),
    (dict(q=np.zeros(2)), "q must have shape (n_samples, n_active_joints)"),
    (dict(joint_type=np.array([1, 0], np.int8)), "q must have shape (n_samples, n_active_joints)"),
    (dict(origin_xyz=np.full((2, 3), NAN), origin_rpy=np.full((2, 3), np.inf)),
     "origin_xyz must contain only finite values"),
    (dict(origin_rpy=np.full((2, 3), -np.inf), axis=np.zeros((2, 3))),
     "origin_rpy must contain only finite values"),
    (dict(axis=np.array([[0.0, 0, 1], [NAN, 0, 0]]), q=np.full((3, 2), NAN)),
     "axis must contain only finite values"),
    (dict(q=np.full((3, 2), np.inf), axis=np.zeros((2, 3))), "q must contain only finite values"),
    (dict(axis=np.array([[0.0, 0, 0], [1.0, 0, 0]]), base="x"),
     "URDF joint axis must be a non-zero finite vector"),
    (dict(axis=np.array([[0.0, 0, 1], [1e-13, 0, 0]])), "URDF joint axis must be a non-zero finite vector"),
    (dict(axis=np.array([[0.0, 0, 1], [1e200, 1e200, 0]])),
     "URDF joint axis must be a non-zero finite vector"),
    (dict(base=np.eye(3), tool=np.full((4, 4), NAN)), "base must have shape (4, 4)"),
    (dict(base=[[1, 2], [3]]), "base must be array-like"),
    (dict(base=np.full((4, 4), np.inf), tool="x"), "base must contain only finite values"),
    (dict(tool=np.eye(4).ravel()), "tool must have shape (4, 4)"),
    (dict(tool=[[0.0] * 4, [0.0] * 4, [0.0] * 4, [0.0, 0.0, 0.0]]), "tool must be array-like"),
    (dict(tool=np.full((4, 4), NAN)), "tool must contain only finite values"),
])
@pytest.mark.parametrize("fn", KINEMATICS)
def test_checks_in_order(fn, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(lt, fn)(**(VALID | change))


def test_fixed_joints_are_exempt_from_the_axis_test():
    args = dict(VALID, joint_type=np.array([0, 2], np.int8), q=np.zeros((1, 1)),
                axis=np.array([[0.0, 0, 0], [0.0, 0, 1]]))
    assert lt.forward_kinematics_batch_urdf(**args).shape == (1, 4, 4)
    with pytest.raises(ValueError, match="axis must contain only finite values"):
        lt.forward_kinematics_batch_urdf(**(args | dict(axis=np.array([[NAN, 0, 0], [0.0, 0, 1]]))))


def test_non_convertible_argument_is_type_error():
    with pytest.raises(TypeError):
        lt.forward_kinematics_batch_urdf(**(VALID | dict(q=object())))


# ---- threads and the interpreter lock ------------------------------------------------

@pytest.mark.parametrize("fn", KINEMATICS)
def test_threaded_rows_equal_single_row_calls(fn):
    rng = np.random.default_rng(11)
    path = random_path(rng, [1, 2, 0, 1, 1, 0, 2])  # 1000 x 7 work: threaded
    q = rng.uniform(-np.pi, np.pi, (1000, 5))
    base, tool = random_transform(rng), random_transform(rng)
    f = getattr(lt, fn)
    whole = f(*path_args(path), q, base, tool)
    np.testing.assert_array_equal(whole, np.concatenate([f(*path_args(path), q[s:s + 1], base, tool)
                                                         for s in range(len(q))]))


@pytest.mark.parametrize("fn", KINEMATICS)
def test_interpreter_lock_released(fn):
    rng = np.random.default_rng(12)
    path = random_path(rng, [1] * 10_000)
    q = rng.uniform(-np.pi, np.pi, (3, 10_000))  # three rows run serially on the calling thread
    elapsed, share = lockout_share(back_to_back(getattr(lt, fn), (*path_args(path), q), 110))
    assert share < 0.5, (elapsed, share)
