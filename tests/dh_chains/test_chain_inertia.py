"""_chain_inertia: batched mass matrices, gravity, inverse dynamics and Coriolis
vectors of DH chains."""
import math
import re

import numpy as np
import pytest

import _chain_inertia as ci
from dh_reference import mass_and_gravity, mass_and_gravity_ordered, random_chain, random_mass_model
from conftest import readonly_zeros
from lock_probe import back_to_back, lockout_share

GRAVITY = np.array([0.0, 0.0, -9.81])


def _chain(n, seed=0, joint_types=None):
    rng = np.random.default_rng(seed)
    return random_chain(rng, n, joint_types) | random_mass_model(rng, n)


def _args(model, q):
    return tuple(model[k] for k in ("a", "alpha", "d", "theta", "joint_type", "offset", "masses",
                                    "center_of_mass", "inertias")) + (q,)


def _planar(m1=1.3, m2=0.7, L1=0.9, L2=0.6):
    """Two revolute links in the plane, point masses at the link ends."""
    z = np.zeros(2)
    return dict(a=np.array([L1, L2]), alpha=z, d=z, theta=z, joint_type=np.ones(2, np.int8),
                offset=z, masses=np.array([m1, m2]), center_of_mass=np.zeros((2, 3)),
                inertias=np.zeros((2, 3, 3)))


def test_two_link_planar_arm_closed_form():
    m1, m2, L1, L2, g0 = 1.3, 0.7, 0.9, 0.6, 9.81
    model = _planar(m1, m2, L1, L2)
    q = np.random.default_rng(0).uniform(-np.pi, np.pi, (6, 2))
    qd = np.random.default_rng(1).uniform(-2, 2, (6, 2))
    M = ci.mass_matrix_batch_dh(*_args(model, q))
    G = ci.gravity_forces_batch_dh(*_args(model, q), [0.0, -g0, 0.0])
    C = ci.coriolis_forces_batch_dh(*_args(model, q), qd)
    for s, (q1, q2) in enumerate(q):
        c2 = math.cos(q2)
        M_ref = [[m1 * L1**2 + m2 * (L1**2 + L2**2 + 2 * L1 * L2 * c2), m2 * (L2**2 + L1 * L2 * c2)],
                 [m2 * (L2**2 + L1 * L2 * c2), m2 * L2**2]]
        G_ref = [(m1 + m2) * g0 * L1 * math.cos(q1) + m2 * g0 * L2 * math.cos(q1 + q2),
                 m2 * g0 * L2 * math.cos(q1 + q2)]
        h = m2 * L1 * L2 * math.sin(q2)
        C_ref = [-h * (2 * qd[s, 0] * qd[s, 1] + qd[s, 1] ** 2), h * qd[s, 0] ** 2]
        np.testing.assert_allclose(M[s], M_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(G[s], G_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(C[s], C_ref, rtol=1e-6, atol=1e-8)


def test_single_joints_closed_form():
    m, L, rho, J, g0 = 2.0, 0.8, 0.3, 0.25, 9.81
    inertia = np.zeros((1, 3, 3))
    inertia[0, 2, 2] = J
    rev = dict(a=[L], alpha=[0.0], d=[0.0], theta=[0.0], joint_type=[1], offset=[0.0], masses=[m],
               center_of_mass=[[rho, 0.0, 0.0]], inertias=inertia)
    q = np.array([[0.0], [0.4], [-2.0]])
    np.testing.assert_allclose(ci.mass_matrix_batch_dh(*_args(rev, q))[:, 0, 0],
                               m * (L + rho) ** 2 + J, rtol=1e-14)
    np.testing.assert_allclose(ci.gravity_forces_batch_dh(*_args(rev, q), [0.0, -g0, 0.0])[:, 0],
                               m * g0 * (L + rho) * np.cos(q[:, 0]), rtol=1e-13, atol=1e-14)
    assert not ci.gravity_forces_batch_dh(*_args(rev, q), [0.0, 0.0, -g0]).any()
    # A prismatic joint along the base z axis: M = m and G = m g0 exactly, no rotational term.
    pri = rev | dict(joint_type=[0], inertias=np.full((1, 3, 3), 5.0))
    assert np.array_equal(ci.mass_matrix_batch_dh(*_args(pri, q))[:, 0, 0], [m] * 3)
    assert np.array_equal(ci.gravity_forces_batch_dh(*_args(pri, q), [0, 0, -g0])[:, 0], [m * g0] * 3)
    assert not ci.coriolis_forces_batch_dh(*_args(pri, q), np.ones((3, 1))).any()


@pytest.mark.parametrize("n, joint_types", [(7, None), (6, [1, 0, 1, -1, 0, 127])])
def test_random_chain_against_textbook_form(n, joint_types):
    model = _chain(n, seed=n, joint_types=joint_types)
    rng = np.random.default_rng(42)
    q = rng.uniform(-np.pi, np.pi, (4, n))
    base = np.eye(4)
    base[:3, :3] = np.linalg.qr(rng.standard_normal((3, 3)))[0]
    base[:3, 3] = [0.1, -0.2, 0.3]
    M, G = ci.mass_and_gravity_batch_dh(*_args(model, q), GRAVITY, base)
    for s in range(4):
        M_ref, G_ref = mass_and_gravity(model, model, q[s], GRAVITY, base)
        np.testing.assert_allclose(M[s], M_ref, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(G[s], G_ref, rtol=1e-10, atol=1e-12)
        assert np.array_equal(M[s], M[s].T)
        assert np.all(np.linalg.eigvalsh(M[s]) > 0)
    # The combined pass equals the separate ones bit for bit.
    assert np.array_equal(M, ci.mass_matrix_batch_dh(*_args(model, q), base))
    assert np.array_equal(G, ci.gravity_forces_batch_dh(*_args(model, q), GRAVITY, base))


# 17 joints: longer than any vector width, with a remainder, so the joint loops
# laid out for vectorisation are checked past their first block and in their tail.
@pytest.mark.parametrize("n", [1, 4, 7, 17])
def test_summation_order_bitwise(n):
    model = _chain(n, seed=20 + n) | dict(
        inertias=np.random.default_rng(n).standard_normal((n, 3, 3)))  # not symmetric
    rng = np.random.default_rng(21)
    q = rng.uniform(-np.pi, np.pi, (3, n))
    base = np.eye(4)
    base[:3, :3] = np.linalg.qr(rng.standard_normal((3, 3)))[0]
    base[:3, 3] = [0.4, 0.1, -0.3]
    gravity = [0.3, -1.2, -9.81]
    M, G = ci.mass_and_gravity_batch_dh(*_args(model, q), gravity, base)
    for s in range(3):
        M_ref, G_ref = mass_and_gravity_ordered(model, model, q[s], gravity, base)
        assert np.array_equal(M[s], M_ref)
        assert np.array_equal(G[s], G_ref)


def test_prismatic_joint_takes_no_rotational_term():
    # Huge inertias: any rotational term on row or column 1 would show.
    model = _chain(3, seed=3, joint_types=[1, 0, 1]) | dict(inertias=np.tile(np.eye(3) * 1e6, (3, 1, 1)))
    light = model | dict(inertias=np.zeros((3, 3, 3)))
    q = np.random.default_rng(0).uniform(-1, 1, (2, 3))
    M = ci.mass_matrix_batch_dh(*_args(model, q))
    M0 = ci.mass_matrix_batch_dh(*_args(light, q))
    np.testing.assert_array_equal(M[:, 1, :], M0[:, 1, :])
    np.testing.assert_array_equal(M[:, :, 1], M0[:, :, 1])


def test_non_symmetric_inertia_gives_exactly_symmetric_matrix():
    model = _chain(2, seed=9) | dict(inertias=np.random.default_rng(9).standard_normal((2, 3, 3)))
    M = ci.mass_matrix_batch_dh(*_args(model, np.array([[0.3, -1.1]])))
    assert M[0, 0, 1] == M[0, 1, 0]


def test_inverse_dynamics_is_M_qdd_plus_G():
    model = _chain(7, seed=1)
    rng = np.random.default_rng(2)
    q = rng.uniform(-2, 2, (5, 7))
    qdd = rng.uniform(-3, 3, (5, 7))
    tau = ci.inverse_dynamics_batch_dh(*_args(model, q), qdd, GRAVITY)
    M, G = ci.mass_and_gravity_batch_dh(*_args(model, q), GRAVITY)
    for s in range(5):
        expect = []
        for i in range(7):
            t = G[s, i]
            for j in range(7):
                t = t + M[s, i, j] * qdd[s, j]
            expect.append(t)
        assert np.array_equal(tau[s], expect)
    np.testing.assert_array_equal(ci.inverse_dynamics_batch_dh(*_args(model, q), np.zeros_like(q), GRAVITY), G)


def test_coriolis_from_central_differences_of_M():
    model = _chain(4, seed=4)
    rng = np.random.default_rng(5)
    q = rng.uniform(-2, 2, (2, 4))
    qd = rng.uniform(-2, 2, (2, 4))
    eps = 1e-4
    c = ci.coriolis_forces_batch_dh(*_args(model, q), qd, epsilon=eps)
    for s in range(2):
        dM = []
        for i in range(4):
            step = np.zeros((2, 4))
            step[0, i], step[1, i] = eps, -eps
            qp = q[s] + step[0]
            qm = q[s] - step[0]
            Mp, Mm = ci.mass_matrix_batch_dh(*_args(model, np.array([qp, qm])))
            dM.append((Mp - Mm) / (eps + eps))
        for j in range(4):
            acc = 0.0
            for k in range(4):
                for t in range(4):
                    acc = acc + ((((dM[t][j, k] + dM[k][j, t]) - dM[j][k, t]) * 0.5) * qd[s, k]) * qd[s, t]
            assert c[s, j] == acc
    assert not ci.coriolis_forces_batch_dh(*_args(model, q), np.zeros_like(q)).any()


def test_empty_chain_and_float_joint_codes():
    empty = dict(a=[], alpha=[], d=[], theta=[], joint_type=np.zeros(0, np.int8), offset=[],
                 masses=[], center_of_mass=np.zeros((0, 3)), inertias=np.zeros((0, 3, 3)))
    q = np.zeros((3, 0))
    assert ci.mass_matrix_batch_dh(*_args(empty, q)).shape == (3, 0, 0)
    assert ci.gravity_forces_batch_dh(*_args(empty, q), GRAVITY).shape == (3, 0)
    assert ci.inverse_dynamics_batch_dh(*_args(empty, q), q, GRAVITY).shape == (3, 0)
    assert ci.coriolis_forces_batch_dh(*_args(empty, q), q).shape == (3, 0)
    M, G = ci.mass_and_gravity_batch_dh(*_args(empty, q), GRAVITY)
    assert M.shape == (3, 0, 0) and G.shape == (3, 0)
    # Float codes 0.5 and -0.7 both truncate to 0: two prismatic joints.
    model = _chain(2, seed=6)
    q2 = np.array([[0.2, 0.4]])
    np.testing.assert_array_equal(
        ci.mass_matrix_batch_dh(*_args(model | dict(joint_type=[0.5, -0.7]), q2)),
        ci.mass_matrix_batch_dh(*_args(model | dict(joint_type=np.zeros(2, np.int8)), q2)))


# ---- argument checks -------------------------------------------------------

N = 2
VALID = _chain(N, seed=10)
Q = np.zeros((3, N))


def _call(fn, **change):
    kw = {k: VALID[k] for k in ("a", "alpha", "d", "theta", "joint_type", "offset", "masses",
                                "center_of_mass", "inertias")} | dict(q=Q)
    extra = {
        "mass_matrix_batch_dh": {},
        "gravity_forces_batch_dh": dict(gravity=GRAVITY),
        "inverse_dynamics_batch_dh": dict(qdd=Q, gravity=GRAVITY),
        "coriolis_forces_batch_dh": dict(qd=Q),
        "mass_and_gravity_batch_dh": dict(gravity=GRAVITY),
    }[fn]
    return getattr(ci, fn)(**(kw | extra | change))


ALL = ["mass_matrix_batch_dh", "gravity_forces_batch_dh", "inverse_dynamics_batch_dh",
       "coriolis_forces_batch_dh", "mass_and_gravity_batch_dh"]
NAN = float("nan")


@pytest.mark.parametrize("change, message", [
    (dict(a=np.zeros((N, 1))), "DH and mass arrays must be 1D with the same length"),
    (dict(joint_type=np.ones(N + 1, np.int8)), "DH and mass arrays must be 1D with the same length"),
    (dict(masses=np.ones(N - 1), center_of_mass=np.zeros((N, 4))),
     "DH and mass arrays must be 1D with the same length"),
    (dict(center_of_mass=np.zeros((N, 4)), inertias=np.zeros((N, 9))),
     "center_of_mass must have shape (n_joints, 3)"),
    (dict(inertias=np.zeros((N, 9)), q=np.zeros(N)), "inertias must have shape (n_joints, 3, 3)"),
    (dict(q=np.zeros((0, N))), "q must have shape (n_samples, n_joints)"),
    (dict(q=np.zeros((3, N + 1)), a=np.array([NAN, 0.0])), "q must have shape (n_samples, n_joints)"),
    (dict(a=np.array([NAN, 0.0]), q=np.full((3, N), np.inf)), "a must contain only finite values"),
    (dict(offset=np.array([0.0, np.inf])), "offset must contain only finite values"),
    (dict(masses=np.array([1.0, -np.inf])), "masses must contain only finite values"),
    (dict(inertias=np.full((N, 3, 3), NAN), base=[[NAN]]), "inertias must contain only finite values"),
    (dict(q=np.full((3, N), NAN), base="x"), "q must contain only finite values"),
    (dict(base=np.full((4, 4), NAN)), "base must contain only finite values"),
    (dict(base=np.eye(4).ravel()), "base must have shape (4, 4)"),
    (dict(base=[[1, 2], [3]]), "base must be array-like"),
    (dict(output=np.zeros(3, np.float32), base=np.eye(3)), "base must have shape (4, 4)"),
])
@pytest.mark.parametrize("fn", ALL)
def test_common_checks_in_order(fn, change, message):
    if fn == "mass_and_gravity_batch_dh" and "output" in change:
        change = change | dict(matrix_output=change.pop("output"))
    with pytest.raises(ValueError, match=re.escape(message)):
        _call(fn, **change)


@pytest.mark.parametrize("fn, change, message", [
    ("gravity_forces_batch_dh", dict(gravity=np.zeros((1, 3))), "gravity must have shape (3,)"),
    ("gravity_forces_batch_dh", dict(gravity=np.zeros(4)), "gravity must have shape (3,)"),
    ("gravity_forces_batch_dh", dict(gravity=[0, np.inf, 0], base="x"),
     "gravity must contain only finite values"),
    ("mass_and_gravity_batch_dh", dict(gravity=[0, NAN, 0]), "gravity must contain only finite values"),
    ("inverse_dynamics_batch_dh", dict(qdd=np.zeros((3, N + 1)), gravity=np.zeros(4)),
     "qdd must have the same shape as q"),
    ("inverse_dynamics_batch_dh", dict(qdd=np.full((3, N), NAN), gravity=np.zeros(4)),
     "gravity must have shape (3,)"),
    ("inverse_dynamics_batch_dh", dict(qdd=np.full((3, N), NAN), gravity=[NAN, 0, 0]),
     "qdd must contain only finite values"),
    ("inverse_dynamics_batch_dh", dict(gravity=[NAN, 0, 0], base=np.eye(3)),
     "gravity must contain only finite values"),
    ("coriolis_forces_batch_dh", dict(qd=np.zeros((2, N)), epsilon=0.0), "qd must have the same shape as q"),
    ("coriolis_forces_batch_dh", dict(qd=np.full((3, N), NAN), epsilon=0.0),
     "epsilon must be a positive finite value"),
    ("coriolis_forces_batch_dh", dict(epsilon=-0.0), "epsilon must be a positive finite value"),
    ("coriolis_forces_batch_dh", dict(epsilon=-1e-6), "epsilon must be a positive finite value"),
    ("coriolis_forces_batch_dh", dict(epsilon=NAN), "epsilon must be a positive finite value"),
    ("coriolis_forces_batch_dh", dict(epsilon=np.inf), "epsilon must be a positive finite value"),
    ("coriolis_forces_batch_dh", dict(qd=np.full((3, N), np.inf), base="x"), "qd must contain only finite values"),
])
def test_function_checks_in_order(fn, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _call(fn, **change)


def test_epsilon_accepts_integers_and_refuses_text():
    np.testing.assert_array_equal(_call("coriolis_forces_batch_dh", epsilon=1),
                                  _call("coriolis_forces_batch_dh", epsilon=1.0))
    with pytest.raises(TypeError):
        _call("coriolis_forces_batch_dh", epsilon="1e-6")


# ---- output buffers ------------------------------------------------------

_readonly = readonly_zeros


@pytest.mark.parametrize("bad", [
    lambda s: np.zeros(s, np.float32), lambda s: np.zeros(s, np.int64), lambda s: np.zeros(s).tolist(),
    lambda s: np.zeros(s[:-1] + (2 * s[-1],))[..., ::2], lambda s: np.zeros(s[::-1]).T, _readonly,
    lambda s: np.zeros(s, ">f8"), lambda s: 0.0,
])
@pytest.mark.parametrize("fn, name, shape", [
    ("mass_matrix_batch_dh", "output", (3, N, N)), ("gravity_forces_batch_dh", "output", (3, N)),
    ("inverse_dynamics_batch_dh", "output", (3, N)), ("coriolis_forces_batch_dh", "output", (3, N)),
    ("mass_and_gravity_batch_dh", "matrix_output", (3, N, N)),
    ("mass_and_gravity_batch_dh", "force_output", (3, N)),
])
def test_output_refused_forms(fn, name, shape, bad):
    with pytest.raises(ValueError, match=re.escape(f"{name} must be a contiguous float64 NumPy array")):
        _call(fn, **{name: bad(shape)})


@pytest.mark.parametrize("fn, name, shape", [
    ("mass_matrix_batch_dh", "output", (3, N, N)), ("coriolis_forces_batch_dh", "output", (3, N)),
    ("mass_and_gravity_batch_dh", "force_output", (3, N)),
])
def test_output_dimension_and_shape_messages(fn, name, shape):
    with pytest.raises(ValueError, match=re.escape(f"{name} has the wrong number of dimensions")):
        _call(fn, **{name: np.zeros(shape + (1,))})
    for axis in range(len(shape)):
        wrong = list(shape)
        wrong[axis] += 1
        with pytest.raises(ValueError, match=re.escape(f"{name} has the wrong shape")):
            _call(fn, **{name: np.zeros(wrong)})


def test_output_filled_in_place_and_returned():
    out = np.full((3, N, N), 7.0)
    result = _call("mass_matrix_batch_dh", output=out)
    assert result is out
    np.testing.assert_array_equal(out, _call("mass_matrix_batch_dh"))
    mo, fo = np.empty((3, N, N)), np.empty((3, N))
    M, G = _call("mass_and_gravity_batch_dh", matrix_output=mo, force_output=fo)
    assert M is mo and G is fo
    # A subclass instance: a plain ndarray over the caller's memory.
    class Sub(np.ndarray):
        pass
    sub = np.zeros((3, N)).view(Sub)
    r = _call("gravity_forces_batch_dh", output=sub)
    assert type(r) is np.ndarray and np.shares_memory(r, sub)
    np.testing.assert_array_equal(sub, _call("gravity_forces_batch_dh"))
    # Zero-sized extents are matched like any other.
    empty = dict(a=[], alpha=[], d=[], theta=[], joint_type=np.zeros(0, np.int8), offset=[],
                 masses=[], center_of_mass=np.zeros((0, 3)), inertias=np.zeros((0, 3, 3)))
    o = np.zeros((5, 0, 0))
    assert ci.mass_matrix_batch_dh(*_args(empty, np.zeros((5, 0))), output=o) is o


def test_refused_second_output_leaves_first_untouched():
    mo = np.full((3, N, N), 3.0)
    with pytest.raises(ValueError, match=re.escape("force_output has the wrong shape")):
        _call("mass_and_gravity_batch_dh", matrix_output=mo, force_output=np.zeros((3, N + 1)))
    assert (mo == 3.0).all()


def test_output_overlapping_inputs_gives_separate_results():
    model = _chain(3, seed=12)
    rng = np.random.default_rng(13)
    q = rng.uniform(-2, 2, (4, 3))
    v = rng.uniform(-2, 2, (4, 3))
    G = ci.gravity_forces_batch_dh(*_args(model, q), GRAVITY)
    qq = q.copy()
    assert ci.gravity_forces_batch_dh(*_args(model, qq), GRAVITY, output=qq) is qq
    np.testing.assert_array_equal(qq, G)
    tau = ci.inverse_dynamics_batch_dh(*_args(model, q), v, GRAVITY)
    vv = v.copy()
    ci.inverse_dynamics_batch_dh(*_args(model, q), vv, GRAVITY, output=vv)
    np.testing.assert_array_equal(vv, tau)
    c = ci.coriolis_forces_batch_dh(*_args(model, q), v)
    vv = v.copy()
    ci.coriolis_forces_batch_dh(*_args(model, q), vv, output=vv)
    np.testing.assert_array_equal(vv, c)
    # A view into one buffer holding q's rows as the mass-matrix output.
    buf = np.zeros((4, 3, 3))
    buf[:, 0, :] = q
    M_ref = ci.mass_matrix_batch_dh(*_args(model, q))
    ci.mass_matrix_batch_dh(*_args(model, buf[:, 0, :].copy()), output=buf)  # separate input
    np.testing.assert_array_equal(buf, M_ref)
    buf[:] = 0.0
    buf[:, 0, :] = q
    ci.mass_matrix_batch_dh(*_args(model, buf.reshape(4, 9)[:, :3]), output=buf)
    np.testing.assert_array_equal(buf, M_ref)
    # Two outputs over the same memory as an input: both still correct where they do not collide.
    M, Gs = ci.mass_and_gravity_batch_dh(*_args(model, q), GRAVITY)
    q2 = q.copy()
    mo = np.empty((4, 3, 3))
    ci.mass_and_gravity_batch_dh(*_args(model, q2), GRAVITY, matrix_output=mo, force_output=q2)
    np.testing.assert_array_equal(mo, M)
    np.testing.assert_array_equal(q2, Gs)


def test_misaligned_output_is_filled():
    raw = np.zeros(3 * N * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(3, N)
    assert not out.flags.aligned
    r = _call("gravity_forces_batch_dh", output=out)
    assert r is out
    np.testing.assert_array_equal(out, _call("gravity_forces_batch_dh"))


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("n_samples", [1, 8])
def test_coriolis_scratch_that_cannot_be_allocated_is_memory_error(n_samples):
    n = 100_000  # dM alone would need n**3 doubles
    model = dict(a=np.zeros(n), alpha=np.zeros(n), d=np.zeros(n), theta=np.zeros(n),
                 joint_type=np.ones(n, np.int8), offset=np.zeros(n), masses=np.ones(n),
                 center_of_mass=np.zeros((n, 3)), inertias=np.zeros((n, 3, 3)))
    q = np.zeros((n_samples, n))
    with pytest.raises(MemoryError):
        ci.coriolis_forces_batch_dh(*_args(model, q), q)


@pytest.mark.no_sanitizer
def test_coriolis_scratch_size_overflow_is_memory_error():
    n = 2**20 + 1  # n**3 doubles cannot be addressed
    z = np.zeros(n)
    model = dict(a=z, alpha=z, d=z, theta=z, joint_type=np.ones(n, np.int8), offset=z, masses=z,
                 center_of_mass=np.zeros((n, 3)), inertias=np.zeros((n, 3, 3)))
    q = np.zeros((1, n))
    with pytest.raises(MemoryError):
        ci.coriolis_forces_batch_dh(*_args(model, q), q)


# ---- threads ---------------------------------------------------------------

@pytest.mark.parametrize("fn", ALL)
@pytest.mark.parametrize("n, n_samples", [(1, 4096), (1, 4095), (7, 200)])
def test_threaded_equals_serial(fn, n, n_samples):
    model = _chain(n, seed=n)
    rng = np.random.default_rng(n_samples)
    q = rng.uniform(-2, 2, (n_samples, n))
    v = rng.uniform(-2, 2, (n_samples, n))
    extra = {
        "mass_matrix_batch_dh": lambda sl: (),
        "gravity_forces_batch_dh": lambda sl: (GRAVITY,),
        "inverse_dynamics_batch_dh": lambda sl: (v[sl], GRAVITY),
        "coriolis_forces_batch_dh": lambda sl: (v[sl],),
        "mass_and_gravity_batch_dh": lambda sl: (GRAVITY,),
    }[fn]
    f = getattr(ci, fn)
    whole = f(*_args(model, q), *extra(slice(None)))
    parts = [f(*_args(model, q[i:i + 3]), *extra(slice(i, i + 3))) for i in range(0, n_samples, 3)]
    if isinstance(whole, tuple):
        for k in range(2):
            np.testing.assert_array_equal(whole[k], np.concatenate([p[k] for p in parts]))
    else:
        np.testing.assert_array_equal(whole, np.concatenate(parts))


# ---- interpreter lock ------------------------------------------------------

# A 7-joint chain over 20,000 configurations: the per-sample dynamics run on
# the worker threads with the lock released; the shape and finiteness tests of
# the inputs (about a megabyte each for q, qdd and qd) and the result take a
# small part of a call with it held. Calls back to back: a function that held
# the lock through its computation would keep the other thread out for all of
# them.
LOCK_MODEL = _chain(7, seed=41)
LOCK_Q, LOCK_V = np.random.default_rng(42).uniform(-2, 2, (2, 20_000, 7))
LOCK_BASE = np.eye(4)
LOCK_BASE[:3, 3] = [0.1, -0.2, 0.3]


@pytest.mark.parametrize("fn, extra, times", [
    pytest.param("mass_matrix_batch_dh", (), 40, id="mass_matrix_batch_dh"),
    pytest.param("gravity_forces_batch_dh", (GRAVITY,), 90, id="gravity_forces_batch_dh"),
    pytest.param("inverse_dynamics_batch_dh", (LOCK_V, GRAVITY), 40, id="inverse_dynamics_batch_dh"),
    pytest.param("coriolis_forces_batch_dh", (LOCK_V,), 3, id="coriolis_forces_batch_dh"),
    pytest.param("mass_and_gravity_batch_dh", (GRAVITY,), 40, id="mass_and_gravity_batch_dh"),
])
def test_dynamics_run_without_the_interpreter_lock(fn, extra, times):
    args = _args(LOCK_MODEL, LOCK_Q) + extra + (LOCK_BASE,)
    elapsed, share = lockout_share(back_to_back(getattr(ci, fn), args, times))
    assert share < 0.5, (elapsed, share)
