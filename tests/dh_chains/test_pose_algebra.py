"""_pose_algebra: batched transform composition and pose interpolation."""
import math
import re

import numpy as np
import pytest
from scipy.spatial.transform import Rotation, Slerp

import _pose_algebra as pa
from conftest import readonly_zeros
from cpp_check import needs_compiler, run_check_program
from lock_probe import back_to_back, lockout_share, python_code_keeps_the_lock, refusals_back_to_back

RNG = np.random.default_rng(2026)


# --- references -------------------------------------------------------------------

def ordered_matmul(A, B):
    """Batched 4x4 product, each entry ((a0*b0 + a1*b1) + a2*b2) + a3*b3."""
    out = np.empty(np.broadcast_shapes(A.shape, B.shape))
    for i in range(4):
        for k in range(4):
            s = A[..., i, 0] * B[..., 0, k] + A[..., i, 1] * B[..., 1, k]
            s = s + A[..., i, 2] * B[..., 2, k]
            out[..., i, k] = s + A[..., i, 3] * B[..., 3, k]
    return out


def ref_compose(T):
    acc = T[:, 0].copy()
    for j in range(1, T.shape[1]):
        acc = ordered_matmul(acc, T[:, j])
    return acc


def ref_quaternion(M):
    """Unit (w, x, y, z) of a rotation block by the four-branch rule."""
    m = [[float(M[i][k]) for k in range(3)] for i in range(3)]
    tr = (m[0][0] + m[1][1]) + m[2][2]
    if tr > 0:
        r = math.sqrt(tr + 1.0); s = r + r
        q = [0.25 * s, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s]
    elif m[0][0] > m[1][1] and m[0][0] > m[2][2]:
        r = math.sqrt(((m[0][0] + 1.0) - m[1][1]) - m[2][2]); s = r + r
        q = [(m[2][1] - m[1][2]) / s, 0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s]
    elif m[1][1] > m[2][2]:
        r = math.sqrt(((m[1][1] + 1.0) - m[0][0]) - m[2][2]); s = r + r
        q = [(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s]
    else:
        r = math.sqrt(((m[2][2] + 1.0) - m[0][0]) - m[1][1]); s = r + r
        q = [(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s]
    n = math.sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3])
    return [v / n for v in q]


def ref_interpolate(start, end, alphas):
    """Step-by-step reference of the interpolation, scalar floats throughout."""
    q0, q1 = ref_quaternion(start), ref_quaternion(end)
    dot = ((q0[0] * q1[0] + q0[1] * q1[1]) + q0[2] * q1[2]) + q0[3] * q1[3]
    if dot < 0:
        dot, q1 = -dot, [-v for v in q1]
    c = max(min(dot, 1.0), -1.0)
    out = np.zeros((len(alphas), 4, 4))
    for i, a in enumerate(alphas):
        a = float(a)
        if c > 0.9995:
            q = [(q1[k] - q0[k]) * a + q0[k] for k in range(4)]
            n = math.sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3])
            q = [v / n for v in q]
        else:
            th = math.acos(c); s = math.sin(th)
            ka, kb = math.sin((1.0 - a) * th) / s, math.sin(th * a) / s
            q = [q0[k] * ka + q1[k] * kb for k in range(4)]
        w, x, y, z = q
        out[i, :3, :3] = [
            [1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - z * w), 2.0 * (x * z + y * w)],
            [2.0 * (x * y + z * w), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - x * w)],
            [2.0 * (x * z - y * w), 2.0 * (y * z + x * w), 1.0 - 2.0 * (x * x + y * y)],
        ]
        for r in range(3):
            out[i, r, 3] = (float(end[r][3]) - float(start[r][3])) * a + float(start[r][3])
        out[i, 3] = [0.0, 0.0, 0.0, 1.0]
    return out


def pose(rotation, translation):
    T = np.eye(4)
    T[:3, :3] = rotation.as_matrix()
    T[:3, 3] = translation
    return T


def random_pose(rng=RNG):
    return pose(Rotation.random(random_state=rng.integers(1 << 30)), rng.standard_normal(3))


def bits_equal(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


# --- module --------------------------------------------------------------------------

def test_module_docstring_and_keywords():
    assert pa.__doc__ == "Accelerated batched helpers for robotics transforms."
    T = RNG.standard_normal((2, 2, 4, 4))
    assert np.array_equal(pa.compose_transform_batch(transforms=T, output=None), ref_compose(T))
    S, E = random_pose(), random_pose()
    by_kw = pa.interpolate_pose_batch(end=E, start=S, alphas=[0.3], output=None)
    assert np.array_equal(by_kw, pa.interpolate_pose_batch(S, E, [0.3]))


# --- compose_transform_batch ------------------------------------------------------

@pytest.mark.parametrize("shape", [(6, 3, 4, 4), (1, 7, 4, 4), (4, 1, 4, 4), (0, 2, 4, 4)])
def test_compose_matches_ordered_product_and_matmul(shape):
    # General (non-rigid) matrices: bottom rows take part in every product.
    T = RNG.standard_normal(shape)
    got = pa.compose_transform_batch(T)
    assert got.shape == (shape[0], 4, 4) and got.flags.c_contiguous
    assert bits_equal(got, ref_compose(T))
    expected = T[:, 0]
    for j in range(1, shape[1]):
        expected = np.matmul(expected, T[:, j])
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


@needs_compiler
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_compose_paths_give_the_same_bits(tmp_path, opt):
    # the plain and the vector-unit products below the module (a call takes
    # only the one its processor chooses)
    run_check_program("dh_chains/compose_check.cpp", tmp_path, opt)


def test_compose_multiplies_later_factors_on_the_right():
    A = pose(Rotation.from_euler("z", 0.7), [1.0, 0.0, 0.0])
    B = pose(Rotation.from_euler("x", 0.3), [0.0, 2.0, 0.0])
    got = pa.compose_transform_batch(np.stack([A, B])[None])[0]
    np.testing.assert_allclose(got, A @ B, atol=1e-15)
    assert not np.allclose(got, B @ A)


def test_compose_accepts_array_likes():
    T = np.arange(32, dtype=np.int32).reshape(1, 2, 4, 4)
    assert np.array_equal(pa.compose_transform_batch(T.tolist()), ref_compose(T.astype(float)))


@pytest.mark.parametrize("shape", [(2, 0, 4, 4), (2, 4, 4), (2, 1, 4, 3), (2, 1, 3, 4), (1, 1, 1, 4, 4)])
def test_compose_shape_errors(shape):
    with pytest.raises(ValueError, match=re.escape("transforms must have shape (n_samples, n_transforms, 4, 4)")):
        pa.compose_transform_batch(np.zeros(shape))


@pytest.mark.parametrize("with_output", [False, True])
@pytest.mark.parametrize("where, value", [((1, 2, 3, 0), np.nan), ((0, 0, 0, 0), np.inf),
                                          ((3, 0, 2, 2), -np.inf), ((4, 2, 3, 3), np.nan)])
def test_compose_refuses_non_finite_values_anywhere(where, value, with_output):
    T = RNG.standard_normal((5, 3, 4, 4))
    T[where] = value
    out = np.full((5, 4, 4), 2.0) if with_output else None
    with pytest.raises(ValueError, match=re.escape("transforms must contain only finite values")):
        pa.compose_transform_batch(T, out)
    if with_output:
        assert np.all(out == 2.0)


def test_compose_shape_checked_before_finiteness_and_finiteness_before_output():
    with pytest.raises(ValueError, match="transforms must have shape"):
        pa.compose_transform_batch(np.full((2, 1, 4, 3), np.nan))
    with pytest.raises(ValueError, match="transforms must contain only finite values"):
        pa.compose_transform_batch(np.full((2, 1, 4, 4), np.nan), output=[1.0])


# --- output arrays (both functions) ---------------------------------------------------

S0, E0 = random_pose(), random_pose()
CALLS = {
    "compose": (lambda out: pa.compose_transform_batch(RNG.standard_normal((3, 2, 4, 4)), out), 3),
    "interpolate": (lambda out: pa.interpolate_pose_batch(S0, E0, [0.0, 0.25, 0.5], output=out), 3),
}
ELEMENT = "output must be a contiguous float64 NumPy array"
DIMS = "output has an unexpected number of dimensions"
SHAPE = "output has an unexpected shape"


def _readonly(n):
    return readonly_zeros((n, 4, 4))


BAD_OUTPUTS = [
    ("float32", lambda n: np.zeros((n, 4, 4), np.float32), ELEMENT),
    ("int64", lambda n: np.zeros((n, 4, 4), np.int64), ELEMENT),
    ("big-endian", lambda n: np.zeros((n, 4, 4), ">f8"), ELEMENT),
    ("list", lambda n: np.zeros((n, 4, 4)).tolist(), ELEMENT),
    ("strided", lambda n: np.zeros((n, 4, 8))[:, :, ::2], ELEMENT),
    ("transposed", lambda n: np.zeros((4, 4, n)).T, ELEMENT),
    ("read-only", _readonly, ELEMENT),
    ("float32 wrong shape", lambda n: np.zeros((n + 1, 4), np.float32), ELEMENT),
    ("flat rows", lambda n: np.zeros((n, 16)), DIMS),
    ("extra axis", lambda n: np.zeros((1, n, 4, 4)), DIMS),
    ("one row more", lambda n: np.zeros((n + 1, 4, 4)), SHAPE),
    ("last axis", lambda n: np.zeros((n, 4, 3)), SHAPE),
]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("label, make, message", BAD_OUTPUTS, ids=[b[0] for b in BAD_OUTPUTS])
def test_output_refused_and_left_untouched(call, label, make, message):
    fn, n = CALLS[call]
    out = make(n)
    before = np.array(out, copy=True)
    with pytest.raises(ValueError, match=re.escape(message)):
        fn(out)
    assert np.array_equal(np.asarray(out), before)


@pytest.mark.parametrize("call", CALLS)
def test_output_filled_in_place_and_returned(call):
    fn, n = CALLS[call]
    out = np.full((n, 4, 4), -7.0)
    got = fn(out)
    assert got is out
    assert not np.any(out == -7.0)


def test_output_subclass_returned_as_plain_array_over_same_memory():
    class Sub(np.ndarray):
        pass
    out = np.zeros((2, 4, 4)).view(Sub)
    T = RNG.standard_normal((2, 2, 4, 4))
    got = pa.compose_transform_batch(T, out)
    assert type(got) is np.ndarray and np.shares_memory(got, out)
    assert np.array_equal(np.asarray(out), ref_compose(T))


def test_compose_output_overlapping_input_gives_separate_result():
    # The output occupies the second half of the buffer holding the factors, so
    # writing sample 0 lands on factors not yet read.
    n = 6
    buf = RNG.standard_normal(n * 2 * 16)
    T = buf.reshape(n, 2, 4, 4)
    expected = ref_compose(T.copy())
    out = buf[n * 16:].reshape(n, 4, 4)
    got = pa.compose_transform_batch(T, out)
    assert got is out
    assert bits_equal(got, expected)


def test_interpolate_output_overlapping_alphas_gives_separate_result():
    n = 5
    out = np.zeros((n, 4, 4))
    alphas = out.reshape(-1)[:n]
    alphas[:] = np.linspace(0.0, 1.0, n)
    expected = pa.interpolate_pose_batch(S0, E0, alphas.copy())
    got = pa.interpolate_pose_batch(S0, E0, alphas, output=out)
    assert got is out
    assert bits_equal(got, expected)


# --- interpolate_pose_batch ---------------------------------------------------------

def test_interpolate_matches_scipy_slerp_and_reference():
    alphas = np.linspace(0.0, 1.0, 11)
    for _ in range(20):
        S, E = random_pose(), random_pose()
        got = pa.interpolate_pose_batch(S, E, alphas)
        assert bits_equal(got, ref_interpolate(S, E, alphas))
        slerp = Slerp([0.0, 1.0], Rotation.from_matrix([S[:3, :3], E[:3, :3]]))
        np.testing.assert_allclose(got[:, :3, :3], slerp(alphas).as_matrix(), atol=1e-12)
        np.testing.assert_allclose(got[:, :3, 3], S[:3, 3] + alphas[:, None] * (E[:3, 3] - S[:3, 3]),
                                   atol=1e-14)
        assert np.array_equal(got[:, 3], np.tile([0.0, 0.0, 0.0, 1.0], (len(alphas), 1)))


def test_interpolate_takes_the_shorter_arc():
    # Quaternions extracted by different branches, in opposite hemispheres.
    S = pose(Rotation.from_rotvec([0.0, 0.0, 3.0]), [0, 0, 0])
    E = pose(Rotation.from_rotvec([-3.0, 0.0, 0.0]), [0, 0, 0])
    q0, q1 = ref_quaternion(S), ref_quaternion(E)
    assert sum(a * b for a, b in zip(q0, q1)) < 0
    alphas = np.linspace(0.0, 1.0, 9)
    got = pa.interpolate_pose_batch(S, E, alphas)
    slerp = Slerp([0.0, 1.0], Rotation.from_matrix([S[:3, :3], E[:3, :3]]))
    np.testing.assert_allclose(got[:, :3, :3], slerp(alphas).as_matrix(), atol=1e-12)
    assert bits_equal(got, ref_interpolate(S, E, alphas))


def test_interpolate_endpoints_and_extrapolation():
    S, E = random_pose(), random_pose()
    got = pa.interpolate_pose_batch(S, E, [0.0, 1.0, 2.0, -0.5])
    assert np.array_equal(got[0, :3, 3], S[:3, 3])
    assert np.array_equal(got[1, :3, 3], (E[:3, 3] - S[:3, 3]) + S[:3, 3])
    assert np.array_equal(got[2, :3, 3], (E[:3, 3] - S[:3, 3]) * 2.0 + S[:3, 3])
    np.testing.assert_allclose(got[0, :3, :3], S[:3, :3], atol=1e-14)
    np.testing.assert_allclose(got[1, :3, :3], E[:3, :3], atol=1e-14)
    r0, r1 = Rotation.from_matrix(S[:3, :3]), Rotation.from_matrix(E[:3, :3])
    rel = (r0.inv() * r1).as_rotvec()
    for row, a in ((2, 2.0), (3, -0.5)):
        np.testing.assert_allclose(got[row, :3, :3], (r0 * Rotation.from_rotvec(a * rel)).as_matrix(), atol=1e-12)


def test_interpolate_equal_poses_use_linear_branch():
    S = random_pose()
    got = pa.interpolate_pose_batch(S, S, [0.0, 0.3, 0.9, 5.0])
    assert all(bits_equal(got[i, :3, :3], got[0, :3, :3]) for i in range(4))
    assert bits_equal(got, ref_interpolate(S, S, [0.0, 0.3, 0.9, 5.0]))


def test_interpolate_half_turn_apart_takes_spherical_branch():
    S = np.eye(4)
    E = pose(Rotation.from_rotvec([0.0, 0.0, np.pi]), [1.0, 2.0, 3.0])
    got = pa.interpolate_pose_batch(S, E, [0.25, 0.5])
    assert bits_equal(got, ref_interpolate(S, E, [0.25, 0.5]))
    np.testing.assert_allclose(Rotation.from_matrix(got[:, :3, :3]).magnitude(), [np.pi / 4, np.pi / 2], atol=1e-12)


def test_interpolate_ignores_bottom_rows_of_start_and_end():
    S, E = random_pose(), random_pose()
    S2, E2 = S.copy(), E.copy()
    S2[3] = [1.0, 2.0, 3.0, 4.0]
    E2[3] = [-5.0, 0.0, 0.0, 0.0]
    alphas = [0.0, 0.4, 1.0]
    assert bits_equal(pa.interpolate_pose_batch(S2, E2, alphas), pa.interpolate_pose_batch(S, E, alphas))


@pytest.mark.parametrize("start, end, alphas", [
    (np.eye(3), np.eye(4), [0.5]),
    (np.eye(4), np.eye(4)[None], [0.5]),
    (np.eye(4), np.eye(4), []),
    (np.eye(4), np.eye(4), [[0.5]]),
    (np.eye(4).ravel(), np.eye(4), [0.5]),
])
def test_interpolate_shape_errors(start, end, alphas):
    msg = "start and end must be 4x4 and alphas must be a non-empty vector"
    with pytest.raises(ValueError, match=re.escape(msg)):
        pa.interpolate_pose_batch(start, end, alphas)


@pytest.mark.parametrize("bad, name", [
    ({"start": (3, 0)}, "start"),
    ({"end": (0, 3)}, "end"),
    ({"alphas": 1}, "alphas"),
    ({"start": (3, 3), "end": (0, 0), "alphas": 0}, "start"),
    ({"end": (1, 1), "alphas": 0}, "end"),
])
def test_interpolate_finiteness_in_parameter_order(bad, name):
    args = {"start": np.eye(4), "end": np.eye(4), "alphas": np.array([0.0, 0.5])}
    for key, where in bad.items():
        args[key][where] = np.inf if key == "end" else np.nan
    with pytest.raises(ValueError, match=re.escape(name + " must contain only finite values")):
        pa.interpolate_pose_batch(args["start"], args["end"], args["alphas"], output=[0.0])


def test_interpolate_invalid_quaternion_after_output_check():
    huge = np.eye(4)
    huge[:3, :3] = 1e308
    msg = "rotation matrix produced an invalid quaternion"
    with pytest.raises(ValueError, match=re.escape(msg)):
        pa.interpolate_pose_batch(huge, np.eye(4), [0.5])
    with pytest.raises(ValueError, match=re.escape(msg)):
        pa.interpolate_pose_batch(np.eye(4), huge, [0.5])
    with pytest.raises(ValueError, match=re.escape(ELEMENT)):
        pa.interpolate_pose_batch(huge, np.eye(4), [0.5], output=np.zeros((1, 4, 4), np.float32))
    out = np.full((1, 4, 4), 3.0)
    with pytest.raises(ValueError, match=re.escape(msg)):
        pa.interpolate_pose_batch(huge, np.eye(4), [0.5], output=out)
    assert np.all(out == 3.0)


# --- interpreter lock ---------------------------------------------------------------

def rigid_factors(rng, n_samples, n_transforms):
    """(n_samples, n_transforms, 4, 4) rigid transforms: their products stay
    bounded however many are multiplied."""
    T = np.zeros((n_samples * n_transforms, 4, 4))
    T[:, :3, :3] = Rotation.random(len(T), random_state=rng.integers(1 << 30)).as_matrix()
    T[:, :3, 3] = rng.uniform(-1, 1, (len(T), 3))
    T[:, 3, 3] = 1.0
    return T.reshape(n_samples, n_transforms, 4, 4)


# 4 MB of factors: the products (some 10 ns per factor) take most of a call,
# the finiteness test of the same data, done with the lock held, a fraction.
# Calls back to back: a function that held the lock through its products or
# its interpolation loop would keep the other thread out for all of them.
LOCK_RNG = np.random.default_rng(61)
LOCK_FACTORS = rigid_factors(LOCK_RNG, 1_000, 32)
LOCK_COMPOSED = np.empty((1_000, 4, 4))
LOCK_START, LOCK_END = random_pose(LOCK_RNG), random_pose(LOCK_RNG)
LOCK_ALPHAS = np.linspace(-0.25, 1.25, 20_000)


# 33 MB of transforms whose very last value is NaN: the finiteness test reads
# all of them (a few ms) before it refuses the call. Every value is written, so
# the test reads real memory and not shared zero pages.
LOCK_LAST_NAN = np.empty((4_000, 64, 4, 4))
LOCK_LAST_NAN[...] = np.eye(4)
LOCK_LAST_NAN[-1, -1, -1, -1] = np.nan


def refused_after_a_full_scan(*args):
    return refusals_back_to_back(pa.compose_transform_batch, (LOCK_LAST_NAN, *args), 120,
                                 ValueError, "transforms must contain only finite values")


# The products and the interpolation run with the lock released. The
# finiteness test of `transforms` runs with it held, with or without an
# output array, so a call refused for its last value keeps the lock throughout.
@pytest.mark.parametrize("work, releases", [
    pytest.param(back_to_back(pa.compose_transform_batch, (LOCK_FACTORS,), 400),
                 True, id="compose_transform_batch"),
    pytest.param(back_to_back(pa.compose_transform_batch, (LOCK_FACTORS, LOCK_COMPOSED), 400),
                 True, id="compose_transform_batch-output"),
    pytest.param(back_to_back(pa.interpolate_pose_batch, (LOCK_START, LOCK_END, LOCK_ALPHAS), 400),
                 True, id="interpolate_pose_batch"),
    pytest.param(refused_after_a_full_scan(), False, id="compose_transform_batch-last-value-nan"),
    pytest.param(refused_after_a_full_scan(np.empty((4_000, 4, 4))), False,
                 id="compose_transform_batch-output-last-value-nan"),
])
def test_interpreter_lock(work, releases):
    with python_code_keeps_the_lock():
        elapsed, share = lockout_share(work)
    assert (share < 0.5) == releases, (elapsed, share)
