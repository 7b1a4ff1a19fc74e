"""_quintic_schedule: sampling with given segment durations (cubic and quintic
blends, caller buffers) and peak absolute values per quantity and joint."""
import re

import numpy as np
import pytest

import _quintic_schedule as qs
from conftest import misaligned, readonly_zeros
from lock_probe import back_to_back, lockout_share
from quintic_reference import cubic_oracle, evaluate, quintic_oracle, ref_samples

sample = qs.sample_joint_trajectory_segments


def waypoints(n, n_joints, seed=0):
    rng = np.random.default_rng(seed)
    q = np.cumsum(rng.uniform(-1.0, 1.0, (n, n_joints)), axis=0)
    return q, rng.uniform(0.2, 3.0, n - 1)


def bits_equal(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# --- sampling -------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["quintic", "cubic"])
@pytest.mark.parametrize("n, n_joints, K", [(2, 1, 1), (2, 3, 2), (3, 2, 100), (9, 7, 13), (4, 5, 1)])
def test_samples_match_the_blend_formulas(kind, n, n_joints, K):
    q, T = waypoints(n, n_joints, seed=K + n)
    got = sample(q, T, K, kind)
    N = K + (n - 2) * (K - 1)
    assert got[0].shape == (N,) and all(x.shape == (N, n_joints) for x in got[1:])
    for x in got:
        assert x.dtype == np.float64 and x.flags.c_contiguous
    for g, want in zip(got, ref_samples(q, T, K, kind)):
        assert bits_equal(g, want)


@pytest.mark.parametrize("kind", ["quintic", "cubic"])
def test_samples_match_piecewise_polynomial_oracles(kind):
    q, T = waypoints(6, 4, seed=5)
    K = 31
    t, p, v, a = sample(q, T, K, kind)
    oracle = (quintic_oracle if kind == "quintic" else cubic_oracle)(q, T)
    t_eval = np.minimum(t, np.cumsum(T)[-1])
    w = np.arange(6) * (K - 1)
    interior = w[1:-1]
    for nu, got in enumerate((p, v, a)):
        want = evaluate(oracle, t_eval, nu)
        if kind == "cubic" and nu == 2:
            # The oracle's second derivative at an interior waypoint is the next
            # segment's start; the sample carries the ending segment's -6d/T^2.
            ending = (-6.0 * np.diff(q, axis=0) / T[:, None] ** 2)[:-1]
            np.testing.assert_allclose(got[interior], ending, rtol=1e-12)
            got, want = np.delete(got, interior, axis=0), np.delete(want, interior, axis=0)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * 10.0 ** nu)
    # Waypoints reached at rest (and, for the quintic blend, without acceleration).
    np.testing.assert_allclose(p[w], q, rtol=0, atol=1e-12)
    assert np.all(v[w] == 0.0)
    if kind == "quintic":
        assert np.all(a[w] == 0.0)
    assert t[0] == 0.0 and np.all(np.diff(t) > 0)


def test_three_waypoints_cubic():
    q = np.array([[0.0, 1.0], [2.0, 1.0], [-1.0, 3.0]])
    T = np.array([0.7, 1.9])
    t, p, v, a = sample(q, T, 100, "cubic")
    assert len(t) == 199
    assert t[99] == T[0] and t[198] == T[0] + T[1]
    assert bits_equal(p[[0, 99, 198]], q)
    assert bits_equal(a[0], 6.0 * (q[1] - q[0]) / (T[0] * T[0]))
    # The shared waypoint carries the ending segment's acceleration -6 d0 / T0^2.
    assert bits_equal(a[99], (q[1] - q[0]) * ((6.0 - 12.0) / (T[0] * T[0])))
    assert bits_equal(a[198], (q[2] - q[1]) * ((6.0 - 12.0) / (T[1] * T[1])))


@pytest.mark.parametrize("kind, accel", [("quintic", 0.0), ("cubic", 6.0 * 2.0 / 0.25)])
def test_one_sample_per_segment(kind, accel):
    q = np.array([[1.0], [3.0], [0.0], [5.0]])
    t, p, v, a = sample(q, [0.5, 1.0, 2.0], 1, kind)
    assert t.tolist() == [0.0] and p.tolist() == [[1.0]] and v.tolist() == [[0.0]]
    assert a.tolist() == [[accel]]


def test_default_kind_is_quintic_and_given_durations_are_used_as_is():
    q, T = waypoints(4, 3, seed=1)
    assert all(bits_equal(x, y) for x, y in zip(sample(q, T, 7), sample(q, T, 7, "quintic")))
    assert all(bits_equal(x, y) for x, y in zip(sample(q, T), sample(q, T, 100, "quintic")))
    T32 = T.astype(np.float32)
    conv = sample(misaligned(q), T32, 7)
    assert all(bits_equal(x, y) for x, y in zip(conv, sample(q, T32.astype(float).tolist(), 7)))
    assert all(bits_equal(x, y) for x, y in zip(sample(q.tolist(), T[::-1][::-1], 7), sample(q, T, 7)))


# --- sampling checks -------------------------------------------------------------

Q = np.zeros((3, 2))
D = np.ones(2)
QW_MSG = "q_waypoints must have shape (n_waypoints, n_joints)"
DUR_MSG = "durations must have one entry per segment"
KIND_MSG = "kind must be 'cubic' or 'quintic'"


@pytest.mark.parametrize("args, kwargs, message", [
    ((np.zeros((1, 2)), np.ones(0)), {}, QW_MSG),
    ((np.zeros((3, 0)), D), {}, QW_MSG),
    ((np.zeros(3), D), {}, QW_MSG),
    ((np.zeros((3, 2, 1)), D), {}, QW_MSG),
    ((np.zeros((1, 2)), np.ones(5), 0, "x"), {}, QW_MSG),
    ((Q, np.ones(3)), {}, DUR_MSG),
    ((Q, np.ones((2, 1))), {}, DUR_MSG),
    ((Q, 1.0), {}, DUR_MSG),
    ((Q, np.ones(3), 0, "x"), {}, DUR_MSG),
    ((Q, D, 0), {}, "num_samples_per_segment must be at least 1"),
    ((Q, D, -(2**63), "x"), {}, "num_samples_per_segment must be at least 1"),
    ((Q, D, 5, "Cubic"), {}, KIND_MSG),
    ((Q, D, 5, "cubic "), {}, KIND_MSG),
    ((Q, D, 5, "quintic\0"), {}, KIND_MSG),
    ((Q, D, 5, ""), {}, KIND_MSG),
    ((Q, D, 5, "\ud800"), {}, KIND_MSG),
    ((np.full((3, 2), np.nan), -D, 5, "linear"), {}, KIND_MSG),
    ((np.array([[0.0, 0.0], [np.inf, 0.0], [0.0, 0.0]]), [np.nan, -1.0]), {},
     "q_waypoints must contain only finite values"),
    ((Q, [1.0, np.inf]), {"time": "bad"}, "durations must contain only finite values"),
    ((Q, [1.0, 0.0]), {"time": "bad"}, "durations must be positive"),
    ((Q, [1.0, -0.0]), {}, "durations must be positive"),
    ((Q, [-2.0, 1.0]), {}, "durations must be positive"),
    ((Q, D, 3), {"time": [0.0] * 5, "position": "bad"}, "time must be a contiguous float64 NumPy array"),
    ((Q, D, 3), {"time": np.zeros((5, 1))}, "time has the wrong number of dimensions"),
    ((Q, D, 3), {"time": np.zeros(4), "position": np.zeros(1)}, "time has the wrong shape"),
    ((Q, D, 3), {"position": np.zeros((5, 2), np.float32)}, "position must be a contiguous float64 NumPy array"),
    ((Q, D, 3), {"position": np.zeros((4, 2))}, "position has the wrong shape"),
    ((Q, D, 3), {"position": np.zeros((5, 3))}, "position has the wrong shape"),
    ((Q, D, 3), {"velocity": np.zeros(10)}, "velocity has the wrong number of dimensions"),
    ((Q, D, 3), {"velocity": np.zeros((5, 2, 1))}, "velocity has the wrong number of dimensions"),
    ((Q, D, 3), {"acceleration": np.zeros((2, 5)).T}, "acceleration must be a contiguous float64 NumPy array"),
    ((Q, D, 3), {"acceleration": np.zeros((6, 2))}, "acceleration has the wrong shape"),
])
def test_sampling_checks_in_order(args, kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        sample(*args, **kwargs)


_readonly = readonly_zeros


@pytest.mark.parametrize("bad", [
    lambda s: np.zeros(s, np.float32), lambda s: np.zeros(s, np.int64), lambda s: np.zeros(s).tolist(),
    lambda s: np.zeros(s[:-1] + (2 * s[-1],))[..., ::2], _readonly, lambda s: np.zeros(s, ">f8"),
    lambda s: 0.0,
], ids=["float32", "int64", "list", "strided", "readonly", "big-endian", "scalar"])
@pytest.mark.parametrize("name", ["time", "position", "velocity", "acceleration"])
def test_refused_buffer_forms(name, bad):
    shape = (5,) if name == "time" else (5, 2)
    with pytest.raises(ValueError, match=re.escape(f"{name} must be a contiguous float64 NumPy array")):
        sample(Q, D, 3, **{name: bad(shape)})


def test_buffers_are_filled_in_place_and_returned():
    q, T = waypoints(5, 3, seed=9)
    want = sample(q, T, 6, "cubic")
    N = len(want[0])
    bufs = [np.full(N, np.nan), np.full((N, 3), np.nan), np.full((N, 3), np.nan), np.full((N, 3), np.nan)]
    got = sample(q, T, 6, "cubic", *bufs)
    assert all(g is b for g, b in zip(got, bufs))
    assert all(bits_equal(b, w) for b, w in zip(bufs, want))
    # Some buffers given, the others new.
    pos = np.full((N, 3), 7.0)
    got = sample(q, T, 6, kind="cubic", position=pos)
    assert got[1] is pos and bits_equal(pos, want[1]) and got[0] is not pos
    assert all(bits_equal(g, w) for g, w in zip(got, want))


def test_failed_later_buffer_leaves_earlier_ones_untouched():
    time, pos, vel = np.full(5, 3.0), np.full((5, 2), 3.0), np.full((5, 2), 3.0)
    with pytest.raises(ValueError, match="acceleration has the wrong shape"):
        sample(Q + 1.0, D, 3, "quintic", time, pos, vel, np.zeros((5, 1)))
    assert np.all(time == 3.0) and np.all(pos == 3.0) and np.all(vel == 3.0)


def test_buffers_overlapping_inputs_or_each_other():
    q, T = waypoints(4, 3, seed=4)
    want = sample(q, T, 2)
    # K = 2: the per-joint results have the waypoints' shape.
    qq = q.copy()
    got = sample(qq, T, 2, velocity=qq)
    assert got[2] is qq and bits_equal(qq, want[2]) and bits_equal(got[1], want[1])
    qq = q.copy()
    sample(qq, T, 2, position=qq, acceleration=qq)  # copied back in parameter order
    assert bits_equal(qq, want[3])
    # The time buffer over the durations' memory.
    buf = np.zeros(4)
    buf[:3] = T
    got = sample(q, buf[:3], 2, time=buf)
    assert bits_equal(buf, want[0])
    # Two buffers sharing memory: the later parameter wins where they meet.
    shared = np.zeros((4, 3))
    sample(q, T, 2, position=shared, velocity=shared)
    assert bits_equal(shared, want[2])
    # time over the first row of position.
    block = np.zeros((4, 3))
    tb = block.reshape(-1)[:4]
    got = sample(q, T, 2, time=tb, position=block)
    assert bits_equal(block, want[1])


def test_misaligned_buffer_is_filled():
    q, T = waypoints(3, 2, seed=2)
    want = sample(q, T, 4)
    out = misaligned(np.zeros((7, 2)))
    got = sample(q, T, 4, acceleration=out)
    assert got[3] is out and bits_equal(out, want[3])


def test_sample_count_that_cannot_be_addressed_is_memory_error():
    for n, K in [(3, 2**62), (2**12, 2**52), (2, 2**61)]:
        q = np.zeros((n, 1))
        with pytest.raises(MemoryError):
            sample(q, np.ones(n - 1), K)
        with pytest.raises(MemoryError):
            sample(q, np.ones(n - 1), K, time=np.zeros(3))


@pytest.mark.no_sanitizer
def test_sample_arrays_that_cannot_be_allocated_are_memory_error():
    with pytest.raises(MemoryError):
        sample(np.zeros((2, 1)), [1.0], 2**56)


# --- peaks ----------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(5, 2, 3), (1, 1, 1), (300, 7, 3), (4, 1, 9), (2, 33, 1), (64, 4, 4)])
def test_peaks_match_numpy(shape):
    values = np.random.default_rng(sum(shape)).standard_normal(shape) * 10.0
    got = qs.trajectory_peaks_batch(values)
    assert got.shape == (shape[2], shape[1]) and got.flags.c_contiguous
    assert bits_equal(got, np.abs(values).max(axis=0).T)


def test_peaks_of_zeros_and_negative_values():
    z = np.zeros((4, 2, 3))
    z[1, 0, 0] = -0.0
    got = qs.trajectory_peaks_batch(z)
    assert bits_equal(got, np.zeros((3, 2)))  # +0.0 everywhere
    v = -np.arange(24, dtype=float).reshape(4, 2, 3)
    assert bits_equal(qs.trajectory_peaks_batch(v), np.abs(v[3]).T)
    assert bits_equal(qs.trajectory_peaks_batch(v[:, :, ::-1].tolist()), np.abs(v[3, :, ::-1]).T)


def test_peaks_output_filled_in_place():
    values = np.random.default_rng(1).standard_normal((10, 3, 2))
    out = np.full((2, 3), np.nan)
    assert qs.trajectory_peaks_batch(values, out) is out
    assert bits_equal(out, np.abs(values).max(axis=0).T)
    # An output over the values' own memory.
    v = values.copy()
    out = v.reshape(-1)[:6].reshape(2, 3)
    assert qs.trajectory_peaks_batch(v, output=out) is out
    assert bits_equal(out, np.abs(values).max(axis=0).T)
    mis = misaligned(np.zeros((2, 3)))
    assert qs.trajectory_peaks_batch(values, mis) is mis
    assert bits_equal(mis, np.abs(values).max(axis=0).T)
    # Equal counts: the square output is accepted.
    sq = np.zeros((3, 3))
    qs.trajectory_peaks_batch(np.ones((2, 3, 3)), sq)
    assert np.all(sq == 1.0)


PEAK_SHAPE_MSG = "values must have shape (n_samples, n_joints, n_metrics)"
OUT_TYPE_MSG = "output must be a contiguous float64 NumPy array"
OUT_SHAPE_MSG = "output must have shape (n_metrics, n_joints)"


@pytest.mark.parametrize("values, output, message", [
    (np.zeros((0, 2, 3)), None, PEAK_SHAPE_MSG),
    (np.zeros((4, 0, 3)), None, PEAK_SHAPE_MSG),
    (np.zeros((4, 2, 0)), "bad", PEAK_SHAPE_MSG),
    (np.zeros((4, 6)), None, PEAK_SHAPE_MSG),
    (np.full((4, 2, 3, 1), np.nan), None, PEAK_SHAPE_MSG),
    (np.full((4, 2, 3), np.nan), "bad", "values must contain only finite values"),
    (np.zeros((4, 2, 3)), "bad", OUT_TYPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros((3, 2), np.float32), OUT_TYPE_MSG),
    (np.zeros((4, 2, 3)), _readonly((3, 2)), OUT_TYPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros((2, 3)).T, OUT_TYPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros((3, 2)).tolist(), OUT_TYPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros((2, 3)), OUT_SHAPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros(6), OUT_SHAPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros((3, 2, 1)), OUT_SHAPE_MSG),
    (np.zeros((4, 2, 3)), np.zeros((3, 3)), OUT_SHAPE_MSG),
])
def test_peaks_checks_in_order(values, output, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        qs.trajectory_peaks_batch(values, output)


# --- interpreter lock -------------------------------------------------------------

def _sampling(kind):
    q, T = waypoints(2000, 7)
    bufs = (np.empty(199_901), np.empty((199_901, 7)), np.empty((199_901, 7)), np.empty((199_901, 7)))
    return back_to_back(sample, (q, T, 101, kind, *bufs), 105)


def _peaks():
    # The finiteness test, one pass over the values, holds the lock. Many
    # joints and metrics make the lock-free part the larger one: the peaks
    # are gathered joint-major and written out metric-major, a transpose
    # with a long stride through 24 MB.
    values = np.ones((2, 3000, 1000))
    return back_to_back(qs.trajectory_peaks_batch, (values,), 5)


@pytest.mark.parametrize("work", [
    pytest.param(lambda: _sampling("quintic"), id="sample_joint_trajectory_segments-quintic"),
    pytest.param(lambda: _sampling("cubic"), id="sample_joint_trajectory_segments-cubic"),
    pytest.param(_peaks, id="trajectory_peaks_batch"),
])
def test_sampling_and_peaks_release_the_lock(work):
    elapsed, share = lockout_share(work())
    assert share < 0.5, (elapsed, share)
