"""_link_tree_algebra: mass matrix, gravity and Coriolis vectors and
Newton-Euler joint efforts of URDF joint paths carrying one link per joint."""
import math
import re

import numpy as np
import pytest

import _link_tree_algebra as lt
from lock_probe import back_to_back, lockout_share
from urdf_reference import (coriolis, mass_and_gravity, n_active, newton_euler, path_args,
                            random_mass_model, random_path, random_transform)

GRAVITY = np.array([0.0, 0.0, -9.81])
MASS_KEYS = ("masses", "center_of_mass", "inertias")


def _model(rng, codes):
    return random_path(rng, codes) | random_mass_model(rng, len(codes))


def _mass(model):
    return tuple(model[k] for k in MASS_KEYS)


def spatial(model, q, qd, gravity=GRAVITY, **kw):
    return lt.spatial_dynamics_batch_urdf(*path_args(model), *_mass(model), q, qd, gravity, **kw)


def inverse(model, q, qd, qdd, gravity=GRAVITY, **kw):
    return lt.inverse_dynamics_batch_urdf(*path_args(model), *_mass(model), q, qd, qdd, gravity, **kw)


# ---- results against the reference, bit for bit ------------------------------------------

PATHS = {
    "mixed": [0, 1, 2, 0, 1, 1, 2, 0],
    "revolute": [1] * 6,
    "prismatic": [2, 2, 2],
    "fixed only": [0, 0],
}


@pytest.mark.parametrize("with_base", [False, True])
@pytest.mark.parametrize("codes", PATHS.values(), ids=PATHS.keys())
def test_matches_reference_bitwise(codes, with_base):
    rng = np.random.default_rng(len(codes) + 10 * with_base)
    model = _model(rng, codes)
    a = n_active(model)
    q, qd, qdd = (rng.uniform(-2, 2, (3, a)) for _ in range(3))
    base = random_transform(rng) if with_base else None
    gravity = rng.uniform(-10, 10, 3)
    M, g, c = spatial(model, q, qd, gravity, epsilon=1e-4, compute_coriolis=True, base=base)
    tau = inverse(model, q, qd, qdd, gravity, base=base)
    for s in range(3):
        M_ref, g_ref = mass_and_gravity(model, model, q[s], gravity, base)
        np.testing.assert_array_equal(M[s], M_ref)
        np.testing.assert_array_equal(g[s], g_ref)
        np.testing.assert_array_equal(c[s], coriolis(model, model, q[s], qd[s], 1e-4, base))
        np.testing.assert_array_equal(tau[s], newton_euler(model, model, q[s], qd[s], qdd[s], gravity, base))
        assert np.array_equal(M[s], M[s].T)
    # Without Coriolis terms M and g are the same and c is exactly zero.
    M2, g2, c2 = spatial(model, q, qd, gravity, base=base)
    assert np.array_equal(M2, M) and np.array_equal(g2, g)
    assert not c2.any() and not np.signbit(c2).any()


def test_prismatic_columns_take_no_rotational_term():
    # Huge inertias: a rotational term on a prismatic row or column would show.
    rng = np.random.default_rng(1)
    model = _model(rng, [1, 2, 0, 1, 2]) | dict(inertias=np.tile(np.eye(3) * 1e6, (5, 1, 1)))
    light = model | dict(inertias=np.zeros((5, 3, 3)))
    q = rng.uniform(-1, 1, (2, 4))
    M = spatial(model, q, q)[0]
    M0 = spatial(light, q, q)[0]
    for k in (1, 3):
        np.testing.assert_array_equal(M[:, k, :], M0[:, k, :])
        np.testing.assert_array_equal(M[:, :, k], M0[:, :, k])
    assert not np.array_equal(M[:, 0, 0], M0[:, 0, 0])
    # And it equals the form with a zero angular Jacobian column, bit for bit.
    for s in range(2):
        np.testing.assert_array_equal(M[s], mass_and_gravity(model, model, q[s], GRAVITY)[0])


def test_non_symmetric_inertia_gives_exactly_symmetric_matrix():
    rng = np.random.default_rng(2)
    model = _model(rng, [1, 1, 1]) | dict(inertias=rng.standard_normal((3, 3, 3)))
    M = spatial(model, rng.uniform(-1, 1, (2, 3)), np.zeros((2, 3)))[0]
    np.testing.assert_array_equal(M, M.transpose(0, 2, 1))


# ---- closed forms ---------------------------------------------------------------------

def _one_joint(code, axis, com, mass=2.5, inertia=None):
    return dict(origin_xyz=np.zeros((1, 3)), origin_rpy=np.zeros((1, 3)), axis=np.array([axis], float),
                joint_type=np.array([code], np.int8), masses=np.array([mass]),
                center_of_mass=np.array([com], float),
                inertias=np.zeros((1, 3, 3)) if inertia is None else np.array([inertia], float))


def test_prismatic_along_z_exact():
    m = 2.5
    model = _one_joint(2, [0, 0, 1], [0, 0, 0], m)
    q = np.array([[0.0], [0.7], [-3.0]])
    qd = np.array([[1.0], [-2.0], [0.5]])
    qdd = np.array([[0.0], [1.5], [-4.0]])
    M, g, c = spatial(model, q, qd, compute_coriolis=True)
    assert np.array_equal(M[:, 0, 0], [m] * 3)
    assert np.array_equal(g[:, 0], [m * 9.81] * 3)
    assert not c.any()
    assert np.array_equal(inverse(model, q, qd, qdd)[:, 0], m * (qdd[:, 0] + 9.81))


def test_revolute_about_z_with_off_axis_mass_has_no_gravity_term():
    model = _one_joint(1, [0, 0, 1], [0.4, -0.3, 0.2], 1.7, np.diag([0.1, 0.2, 0.3]))
    q = np.linspace(-3, 3, 7)[:, None]
    _, g, _ = spatial(model, q, q)
    assert np.array_equal(g, np.zeros_like(g))
    # M = m r^2 + I_zz with r the distance from the axis.
    np.testing.assert_allclose(spatial(model, q, q)[0][:, 0, 0], 1.7 * 0.25 + 0.3, rtol=1e-14)


def _planar_arm(m1, m2, L1, L2, tail=False):
    """Two revolute joints about z with point masses at the link ends; with
    `tail`, link 1 is massless and a fixed joint at its end carries m2."""
    codes = [1, 1, 0] if tail else [1, 1]
    n = len(codes)
    xyz = np.zeros((n, 3))
    xyz[1, 0] = L1
    com = np.zeros((n, 3))
    com[0, 0] = L1
    masses = np.array([m1, m2] + ([m2] if tail else []))
    if tail:
        xyz[2, 0] = L2
        masses[1] = 0.0
    else:
        com[1, 0] = L2
    return dict(origin_xyz=xyz, origin_rpy=np.zeros((n, 3)), axis=np.tile([0.0, 0.0, 1.0], (n, 1)),
                joint_type=np.array(codes, np.int8), masses=masses, center_of_mass=com,
                inertias=np.zeros((n, 3, 3)))


@pytest.mark.parametrize("tail", [False, True])
def test_two_link_planar_arm_closed_form(tail):
    m1, m2, L1, L2, g0 = 1.3, 0.7, 0.9, 0.6, 9.81
    model = _planar_arm(m1, m2, L1, L2, tail)
    rng = np.random.default_rng(3)
    q, qd, qdd = (rng.uniform(-np.pi, np.pi, (5, 2)) for _ in range(3))
    gravity = [0.0, -g0, 0.0]
    M, g, c = spatial(model, q, qd, gravity, compute_coriolis=True)
    tau = inverse(model, q, qd, qdd, gravity)
    for s, (q1, q2) in enumerate(q):
        c2 = math.cos(q2)
        M_ref = np.array([[m1 * L1**2 + m2 * (L1**2 + L2**2 + 2 * L1 * L2 * c2), m2 * (L2**2 + L1 * L2 * c2)],
                          [m2 * (L2**2 + L1 * L2 * c2), m2 * L2**2]])
        g_ref = np.array([(m1 + m2) * g0 * L1 * math.cos(q1) + m2 * g0 * L2 * math.cos(q1 + q2),
                          m2 * g0 * L2 * math.cos(q1 + q2)])
        h = m2 * L1 * L2 * math.sin(q2)
        c_ref = np.array([-h * (2 * qd[s, 0] * qd[s, 1] + qd[s, 1] ** 2), h * qd[s, 0] ** 2])
        np.testing.assert_allclose(M[s], M_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(g[s], g_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(c[s], c_ref, rtol=1e-6, atol=1e-8)
        np.testing.assert_allclose(tau[s], M_ref @ qdd[s] + c_ref + g_ref, rtol=1e-12, atol=1e-12)


def test_massless_fixed_end_link_changes_nothing():
    rng = np.random.default_rng(4)
    model = _model(rng, [1, 2, 1])
    extended = {k: np.concatenate([v, w]) for (k, v), w in zip(
        model.items(), [rng.uniform(-1, 1, (1, 3)), rng.uniform(-1, 1, (1, 3)), [[1.0, 0, 0]], [0],
                        [0.0], np.zeros((1, 3)), np.zeros((1, 3, 3))])}
    extended["joint_type"] = extended["joint_type"].astype(np.int8)
    q, qd, qdd = (rng.uniform(-2, 2, (3, 3)) for _ in range(3))
    for x, y in zip(spatial(model, q, qd, compute_coriolis=True),
                    spatial(extended, q, qd, compute_coriolis=True)):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(inverse(model, q, qd, qdd), inverse(extended, q, qd, qdd))


@pytest.mark.parametrize("seed", range(3))
def test_inverse_dynamics_is_M_qdd_plus_c_plus_g(seed):
    rng = np.random.default_rng(seed)
    codes = list(rng.choice([0, 1, 1, 2], size=7))
    model = _model(rng, codes)
    a = n_active(model)
    base = random_transform(rng)
    q, qd, qdd = (rng.uniform(-2, 2, (4, a)) for _ in range(3))
    M, g, c = spatial(model, q, qd, epsilon=1e-5, compute_coriolis=True, base=base)
    tau = inverse(model, q, qd, qdd, base=base)
    np.testing.assert_allclose(tau, np.einsum("sij,sj->si", M, qdd) + c + g, rtol=1e-6, atol=1e-6)


def test_agrees_with_pinocchio():
    pin = pytest.importorskip("pinocchio")
    rng = np.random.default_rng(5)
    codes = [0, 1, 2, 0, 1, 1, 2, 1, 0]
    model = _model(rng, codes)
    base = random_transform(rng)
    pm = pin.Model()
    pm.gravity = pin.Motion(GRAVITY, np.zeros(3))
    parent, placement = 0, pin.SE3(base[:3, :3], base[:3, 3])
    for j, code in enumerate(codes):
        E = lt.forward_kinematics_batch_urdf(model["origin_xyz"][j:j + 1], model["origin_rpy"][j:j + 1],
                                             np.zeros((1, 3)), np.zeros(1, np.int8), np.zeros((1, 0)))[0]
        placement = placement * pin.SE3(E[:3, :3], E[:3, 3])
        u = model["axis"][j] / np.linalg.norm(model["axis"][j])
        if code != 0:
            joint = pin.JointModelRevoluteUnaligned(u) if code == 1 else pin.JointModelPrismaticUnaligned(u)
            parent = pm.addJoint(parent, joint, placement, f"j{j}")
            placement = pin.SE3.Identity()
        inertia = pin.Inertia(model["masses"][j], model["center_of_mass"][j], model["inertias"][j])
        pm.appendBodyToJoint(parent, inertia, placement)
    data = pm.createData()
    a = n_active(model)
    q, qd, qdd = (rng.uniform(-2, 2, (3, a)) for _ in range(3))
    M, g, c = spatial(model, q, qd, base=base, compute_coriolis=True, epsilon=1e-5)
    tau = inverse(model, q, qd, qdd, base=base)
    for s in range(3):
        pin.crba(pm, data, q[s])
        np.testing.assert_allclose(M[s], np.triu(data.M) + np.triu(data.M, 1).T, atol=1e-10)
        np.testing.assert_allclose(g[s], pin.computeGeneralizedGravity(pm, data, q[s]), atol=1e-10)
        np.testing.assert_allclose(c[s], pin.computeCoriolisMatrix(pm, data, q[s], qd[s]) @ qd[s], atol=1e-6)
        np.testing.assert_allclose(tau[s], pin.rnea(pm, data, q[s], qd[s], qdd[s]), atol=1e-10)


def test_no_active_joints_and_empty_path():
    rng = np.random.default_rng(6)
    for codes in ([0, 0, 0], []):
        model = _model(rng, codes)
        q = np.zeros((4, 0))
        M, g, c = spatial(model, q, q, compute_coriolis=True)
        assert M.shape == (4, 0, 0) and g.shape == c.shape == (4, 0)
        assert inverse(model, q, q, q).shape == (4, 0)


def test_zero_velocity_and_extreme_epsilon_give_zero_coriolis():
    rng = np.random.default_rng(7)
    model = _model(rng, [1, 2, 1, 1])
    q = rng.uniform(-2, 2, (3, 4))
    assert not np.signbit(spatial(model, q, np.zeros_like(q), compute_coriolis=True)[2]).any()
    assert not spatial(model, q, np.zeros_like(q), compute_coriolis=True)[2].any()
    # A step lost in q (q + eps == q) or one whose doubling overflows gives zero
    # differences (revolute joints keep M finite at any angle).
    model = _model(rng, [1, 1, 0, 1])
    qd = rng.uniform(-2, 2, (3, 3))
    for eps in (1e-300, 1e308):
        assert not spatial(model, q[:, :3], qd, compute_coriolis=True, epsilon=eps)[2].any()


# ---- checks -------------------------------------------------------------------------------

NAN = float("nan")
N = 3  # path joints: revolute, fixed, prismatic
BASE_MODEL = dict(origin_xyz=np.zeros((N, 3)), origin_rpy=np.zeros((N, 3)),
                  axis=np.array([[0.0, 0, 1], [0, 0, 0], [1.0, 0, 0]]),
                  joint_type=np.array([1, 0, 2], np.int8), masses=np.ones(N),
                  center_of_mass=np.zeros((N, 3)), inertias=np.zeros((N, 3, 3)),
                  q=np.zeros((2, 2)), qd=np.zeros((2, 2)), gravity=GRAVITY)


def _call(fn, **change):
    kw = BASE_MODEL | (dict(qdd=np.zeros((2, 2))) if fn == "inverse_dynamics_batch_urdf" else {})
    return getattr(lt, fn)(**(kw | change))


BOTH = ["spatial_dynamics_batch_urdf", "inverse_dynamics_batch_urdf"]


@pytest.mark.parametrize("change, message", [
    (dict(axis=np.zeros((N, 2)), masses=np.ones(1)), "URDF chain arrays have invalid shapes"),
    (dict(joint_type=np.array([1, 0, 7], np.int8), masses=np.ones(1)),
     "URDF joint type codes must be 0, 1, or 2"),
    (dict(q=np.zeros((2, 3)), masses=np.ones(1)), "q must have shape (n_samples, n_active_joints)"),
    (dict(q=np.full((2, 2), NAN), masses=np.ones(1)), "q must contain only finite values"),
    (dict(axis=np.array([[0.0, 0, 1], [0, 0, 0], [0, 0, 0]]), masses=np.ones(1)),
     "URDF joint axis must be a non-zero finite vector"),
    (dict(masses=np.ones(N - 1), center_of_mass=np.zeros((N, 4))), "masses must have shape (n_path_joints,)"),
    (dict(masses=np.ones(2)), "masses must have shape (n_path_joints,)"),  # one per active joint
    (dict(masses=np.ones((N, 1))), "masses must have shape (n_path_joints,)"),
    (dict(center_of_mass=np.zeros((N, 4)), inertias=np.zeros((N, 9))),
     "center_of_mass must have shape (n_path_joints, 3)"),
    (dict(inertias=np.zeros((N, 9)), qd=np.zeros((2, 3))), "inertias must have shape (n_path_joints, 3, 3)"),
    (dict(qd=np.zeros((2, 3)), gravity=np.zeros(4)), "qd must have the same shape as q"),
    (dict(qd=np.zeros((1, 2))), "qd must have the same shape as q"),
    (dict(gravity=np.zeros((1, 3)), masses=np.full(N, NAN)), "gravity must have shape (3,)"),
    (dict(masses=np.full(N, NAN), center_of_mass=np.full((N, 3), NAN)), "masses must contain only finite values"),
    (dict(center_of_mass=np.full((N, 3), np.inf), inertias=np.full((N, 3, 3), NAN)),
     "center_of_mass must contain only finite values"),
    (dict(inertias=np.full((N, 3, 3), NAN), qd=np.full((2, 2), NAN)), "inertias must contain only finite values"),
    (dict(qd=np.full((2, 2), NAN), gravity=[NAN, 0, 0]), "qd must contain only finite values"),
    (dict(gravity=[0, 0, -np.inf], base="x"), "gravity must contain only finite values"),
    (dict(base=np.eye(3)), "base must have shape (4, 4)"),
    (dict(base=[[1, 2], [3]]), "base must be array-like"),
    (dict(base=np.full((4, 4), NAN)), "base must contain only finite values"),
])
@pytest.mark.parametrize("fn", BOTH)
def test_common_checks_in_order(fn, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _call(fn, **change)


@pytest.mark.parametrize("fn, change, message", [
    ("spatial_dynamics_batch_urdf", dict(gravity=[0, NAN, 0], epsilon=0.0),
     "gravity must contain only finite values"),
    ("spatial_dynamics_batch_urdf", dict(epsilon=0.0, base="x"), "epsilon must be a positive finite value"),
    ("spatial_dynamics_batch_urdf", dict(epsilon=-1e-6), "epsilon must be a positive finite value"),
    ("spatial_dynamics_batch_urdf", dict(epsilon=NAN, compute_coriolis=True),
     "epsilon must be a positive finite value"),
    ("spatial_dynamics_batch_urdf", dict(epsilon=np.inf), "epsilon must be a positive finite value"),
    ("inverse_dynamics_batch_urdf", dict(qdd=np.zeros((2, 3)), gravity=[NAN, 0, 0]),
     "gravity must contain only finite values"),
    ("inverse_dynamics_batch_urdf", dict(qdd=np.zeros((2, 3)), base="x"), "qdd must have the same shape as q"),
    ("inverse_dynamics_batch_urdf", dict(qdd=np.zeros(2)), "qdd must have the same shape as q"),
    ("inverse_dynamics_batch_urdf", dict(qdd=np.full((2, 2), np.inf), base="x"),
     "qdd must contain only finite values"),
])
def test_function_checks_in_order(fn, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _call(fn, **change)


def test_signatures_and_defaults():
    M, g, c = _call("spatial_dynamics_batch_urdf")
    assert (M.shape, g.shape, c.shape) == ((2, 2, 2), (2, 2), (2, 2))
    kw = {k: BASE_MODEL[k] for k in ("origin_xyz", "origin_rpy", "axis", "joint_type", "masses",
                                     "center_of_mass", "inertias", "q", "qd", "gravity")}
    positional = lt.spatial_dynamics_batch_urdf(*kw.values(), 1e-6, False, None)
    for x, y in zip(positional, (M, g, c)):
        np.testing.assert_array_equal(x, y)
    with pytest.raises(TypeError):
        _call("inverse_dynamics_batch_urdf", epsilon=1e-6)
    with pytest.raises(TypeError):
        _call("spatial_dynamics_batch_urdf", tool=None)
    with pytest.raises(TypeError):
        _call("spatial_dynamics_batch_urdf", epsilon="1e-6")
    # An integer epsilon is a float; None and numpy booleans are booleans.
    _call("spatial_dynamics_batch_urdf", epsilon=1, compute_coriolis=np.True_)
    assert not _call("spatial_dynamics_batch_urdf", compute_coriolis=None)[2].any()


# ---- memory, threads and the interpreter lock ---------------------------------------------

@pytest.mark.no_sanitizer
@pytest.mark.parametrize("n_samples", [1, 4])
def test_coriolis_table_that_cannot_be_allocated_is_memory_error(n_samples):
    n = 10_000  # the a^3 derivative table alone would need 8 TB
    model = dict(origin_xyz=np.zeros((n, 3)), origin_rpy=np.zeros((n, 3)),
                 axis=np.tile([0.0, 0.0, 1.0], (n, 1)), joint_type=np.ones(n, np.int8),
                 masses=np.ones(n), center_of_mass=np.zeros((n, 3)), inertias=np.zeros((n, 3, 3)))
    q = np.zeros((n_samples, n))
    with pytest.raises(MemoryError):
        spatial(model, q, q, compute_coriolis=True)


@pytest.mark.parametrize("fn, coriolis", [("spatial_dynamics_batch_urdf", False),
                                          ("spatial_dynamics_batch_urdf", True),
                                          ("inverse_dynamics_batch_urdf", None)])
def test_threaded_rows_equal_single_row_calls(fn, coriolis):
    rng = np.random.default_rng(8)
    model = _model(rng, [1, 0, 2, 1, 1])  # 1000 x 4 x 5 work: threaded
    base = random_transform(rng)
    q, qd, qdd = (rng.uniform(-2, 2, (1000, 4)) for _ in range(3))

    def call(sl):
        if fn == "spatial_dynamics_batch_urdf":
            return spatial(model, q[sl], qd[sl], compute_coriolis=coriolis, base=base)
        return (inverse(model, q[sl], qd[sl], qdd[sl], base=base),)

    whole = call(slice(None))
    rows = [call(slice(s, s + 1)) for s in range(1000)]
    for k, part in enumerate(whole):
        np.testing.assert_array_equal(part, np.concatenate([r[k] for r in rows]))


@pytest.mark.parametrize("fn, codes, coriolis, times", [
    pytest.param("spatial_dynamics_batch_urdf", [1, 2] * 150, False, 8, id="spatial_dynamics_batch_urdf"),
    pytest.param("spatial_dynamics_batch_urdf", [1, 2] * 50, True, 1,
                 id="spatial_dynamics_batch_urdf-coriolis"),
    pytest.param("inverse_dynamics_batch_urdf", [1] * 10_000, None, 70, id="inverse_dynamics_batch_urdf"),
])
def test_interpreter_lock_released(fn, codes, coriolis, times):
    rng = np.random.default_rng(9)
    model = _model(rng, codes)
    q = rng.uniform(-2, 2, (3, len(codes)))  # three rows run serially on the calling thread
    if fn == "spatial_dynamics_batch_urdf":
        args = (*path_args(model), *_mass(model), q, q, GRAVITY, 1e-6, coriolis)
    else:
        args = (*path_args(model), *_mass(model), q, q, q, GRAVITY)
    elapsed, share = lockout_share(back_to_back(getattr(lt, fn), args, times))
    assert share < 0.5, (elapsed, share)
