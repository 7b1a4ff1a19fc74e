"""_quintic_schedule: the module and quintic retiming (durations from the limits,
then sampling of the whole path)."""
import re

import numpy as np
import pytest

import _quintic_schedule as qs
from conftest import misaligned
from lock_probe import back_to_back, lockout_share
from quintic_reference import evaluate, quintic_oracle, ref_durations, ref_samples

RNG = np.random.default_rng(1503)


def random_path(n_points, n_joints, seed=0):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.uniform(-1.0, 1.0, (n_points, n_joints)), axis=0)


def bits_equal(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# --- module -----------------------------------------------------------------------

def test_module_registration_and_defaults():
    assert qs.__doc__ == "Accelerated quintic trajectory retiming."
    public = [name for name in vars(qs) if not name.startswith("_")]
    assert public == ["retime_quintic_path", "trajectory_peaks_batch",
                      "sample_joint_trajectory_segments"]
    for name in public:
        # Only the signature line that the binding layer writes, no docstring text.
        doc = getattr(qs, name).__doc__.strip()
        assert doc.startswith(name + "(") and "\n" not in doc
    path = np.zeros((3, 2))
    t, p, v, a, j, T = qs.retime_quintic_path(path, [1.0, 1.0])
    assert len(t) == 2 * 100 + 1 and bits_equal(T, [0.001, 0.001])
    t, *_ = qs.sample_joint_trajectory_segments([[0.0], [1.0]], [2.0])
    assert len(t) == 100
    # Every argument by keyword, in any order.
    by_kw = qs.retime_quintic_path(minimum_duration=0.5, num_samples_per_segment=3, jerk_limits=None,
                                   acceleration_limits=None, velocity_limits=[1.0], path=[[0.0], [1.0]])
    assert bits_equal(by_kw[5], [1.875])
    peaks = qs.trajectory_peaks_batch(output=None, values=np.ones((1, 1, 1)))
    assert bits_equal(peaks, [[1.0]])


@pytest.mark.parametrize("call", [
    lambda: qs.retime_quintic_path([[0.0], [1.0]], [1.0], num_samples_per_segment=3.0),
    lambda: qs.retime_quintic_path([[0.0], [1.0]], [1.0], num_samples_per_segment=2**63),
    lambda: qs.retime_quintic_path([[0.0], [1.0]], [1.0], minimum_duration="0.1"),
    lambda: qs.retime_quintic_path(object(), [1.0]),
    lambda: qs.sample_joint_trajectory_segments([[0.0], [1.0]], [1.0], 2.5),
    lambda: qs.sample_joint_trajectory_segments([[0.0], [1.0]], [1.0], kind=b"cubic"),
    lambda: qs.sample_joint_trajectory_segments([[0.0], [1.0]], [1.0], kind=None),
    lambda: qs.sample_joint_trajectory_segments([[0.0], [1.0]], {"a": 1}),
    lambda: qs.trajectory_peaks_batch(np.ones((1, 1, 1)), np.ones((1, 1)), None),
], ids=["K-float", "K-huge", "duration-text", "path-object", "sampling-K-float", "kind-bytes",
        "kind-none", "durations-dict", "extra-argument"])
def test_binding_layer_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_integer_and_float_parameters_accept_numpy_scalars():
    r = qs.retime_quintic_path([[0.0], [1.0]], [1.0], num_samples_per_segment=np.int32(5),
                               minimum_duration=np.float32(3.0))
    assert len(r[0]) == 5 and bits_equal(r[5], [3.0])
    r2 = qs.retime_quintic_path([[0.0], [1.0]], [1.0], num_samples_per_segment=5, minimum_duration=3)
    assert all(bits_equal(x, y) for x, y in zip(r, r2))


# --- durations --------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, expected", [
    (dict(velocity_limits=[1.0]), 1.875),
    (dict(velocity_limits=[1e9], acceleration_limits=[1.0]), 2.4028114141347543),
    (dict(velocity_limits=[1e9], jerk_limits=[1.0]), 3.9148676411688634),
    (dict(velocity_limits=[1e9], minimum_duration=0.25), 0.25),
])
def test_single_joint_durations_exact(kwargs, expected):
    r = qs.retime_quintic_path([[0.0], [1.0]], **kwargs)
    assert bits_equal(r[5], [expected])


def test_one_segment_three_samples_exact():
    t, p, v, a, j, T = qs.retime_quintic_path([[0.0], [1.0]], [1.0], num_samples_per_segment=3)
    assert bits_equal(T, [1.875])
    assert bits_equal(t, [0.0, 0.9375, 1.875])
    assert bits_equal(p[:, 0], [0.0, 0.5, 1.0])
    assert v[1, 0] == 1.0 and v[0, 0] == 0.0 and v[2, 0] == 0.0
    assert a[0, 0] == 0.0 and a[2, 0] == 0.0
    assert j[0, 0] == 9.102222222222222 and j[2, 0] == 9.102222222222222


@pytest.mark.parametrize("limits", ["v", "va", "vj", "vaj"])
@pytest.mark.parametrize("minimum_duration", [1e-3, 0.4])
def test_durations_match_closed_form(limits, minimum_duration):
    rng = np.random.default_rng(len(limits))
    path = random_path(40, 6, seed=7)
    path[5] = path[4]  # a segment without motion
    vmax = rng.uniform(0.5, 3.0, 6)
    amax = rng.uniform(0.5, 3.0, 6) if "a" in limits else None
    jmax = rng.uniform(0.5, 3.0, 6) if "j" in limits else None
    T = qs.retime_quintic_path(path, vmax, amax, jmax, 5, minimum_duration)[5]
    assert bits_equal(T, ref_durations(path, vmax, amax, jmax, minimum_duration))
    assert T[4] == minimum_duration


def test_durations_follow_the_most_constrained_joint():
    path = np.array([[0.0, 0.0, 0.0], [1.0, -4.0, 0.5], [1.0, -4.0, 0.5], [3.0, -4.0, 0.0]])
    vmax = np.array([1.0, 8.0, 0.1])
    T = qs.retime_quintic_path(path, vmax, minimum_duration=0.01)[5]
    assert bits_equal(T, [(0.5 * 1.875) / 0.1, 0.01, (0.5 * 1.875) / 0.1])
    vmax[2] = 10.0
    T = qs.retime_quintic_path(path, vmax, minimum_duration=0.01)[5]
    assert bits_equal(T, [1.875, 0.01, 2.0 * 1.875])


# --- samples ----------------------------------------------------------------------

@pytest.mark.parametrize("n_points, n_joints, K", [(2, 1, 2), (3, 2, 101), (8, 7, 17), (5, 3, 4)])
def test_samples_follow_the_quintic_blend(n_points, n_joints, K):
    path = random_path(n_points, n_joints, seed=K)
    vmax = np.full(n_joints, 1.5)
    t, p, v, a, j, T = qs.retime_quintic_path(path, vmax, np.full(n_joints, 2.0),
                                               np.full(n_joints, 4.0), K)
    N = (n_points - 1) * (K - 1) + 1
    assert t.shape == (N,) and p.shape == v.shape == a.shape == j.shape == (N, n_joints)
    assert T.shape == (n_points - 1,)
    for x in (t, p, v, a, j, T):
        assert x.dtype == np.float64 and x.flags.c_contiguous and x.flags.writeable
    # Exactly the blend formulas, then the independent piecewise-polynomial oracle.
    for got, want in zip((t, p, v, a, j), ref_samples(path, T, K, "quintic", jerk=True)):
        assert bits_equal(got, want)
    polys = quintic_oracle(path, T)
    scale = np.abs(path).max() + 1.0
    w = np.arange(n_points) * (K - 1)
    for nu, got in enumerate((p, v, a, j)):
        want = evaluate(polys, np.minimum(t, np.cumsum(T)[-1]), nu)
        if nu == 3:
            # The oracle takes the jerk at an interior waypoint from the segment
            # that starts there; the samples carry the one that ends there.
            ending = (60.0 * np.diff(path, axis=0) / T[:, None] ** 3)[:-1]
            np.testing.assert_allclose(got[w[1:-1]], ending, rtol=1e-12)
            got, want = np.delete(got, w[1:-1], axis=0), np.delete(want, w[1:-1], axis=0)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * scale * 10.0 ** nu)
    # Invariants: time from 0, non-decreasing, ending at the durations summed in
    # order; waypoints reached at rest.
    assert t[0] == 0.0 and np.all(np.diff(t) >= 0)
    total = 0.0
    for x in T:
        total += x
    assert t[-1] == total
    np.testing.assert_allclose(p[w], path, rtol=0, atol=1e-12 * scale)
    assert bits_equal(p[0], path[0])
    assert np.all(v[w] == 0.0) and np.all(a[w] == 0.0)


def test_shared_waypoint_carries_the_ending_segment():
    path = np.array([[0.0], [2.0], [1.0]])
    t, p, v, a, j, T = qs.retime_quintic_path(path, [1.0], num_samples_per_segment=5)
    # At the shared waypoint (sample 4) the jerk is that of the first segment's
    # end (60 d0 / T0^3 > 0), not the second segment's start (60 d1 / T1^3 < 0).
    assert j[4, 0] == (2.0 * ((60.0 - 360.0) + 360.0)) / ((T[0] * T[0]) * T[0]) > 0
    assert t[4] == T[0] and p[4, 0] == 2.0 and v[4, 0] == 0.0 and a[4, 0] == 0.0


def test_motionless_path():
    path = np.tile([[0.5, -2.0, 3.0]], (4, 1))
    t, p, v, a, j, T = qs.retime_quintic_path(path, [1.0, 2.0, 3.0], [1.0] * 3, [1.0] * 3, 6, 0.2)
    assert bits_equal(T, [0.2, 0.2, 0.2])
    assert np.all(p == path[0]) and np.all(v == 0) and np.all(a == 0) and np.all(j == 0)
    assert len(t) == 16


def test_retimed_durations_reproduce_samples_through_sampling():
    path = random_path(12, 7, seed=3)
    vmax, amax, jmax = np.full(7, 1.2), np.full(7, 0.7), np.full(7, 3.0)
    for K in (2, 9, 101):
        t, p, v, a, j, T = qs.retime_quintic_path(path, vmax, amax, jmax, K)
        sampled = qs.sample_joint_trajectory_segments(path, T, K, "quintic")
        for got, want in zip(sampled, (t, p, v, a)):
            assert bits_equal(got, want)


def test_converted_inputs_give_the_same_results():
    path = random_path(6, 3, seed=11)
    vmax = np.array([1.0, 2.0, 0.5])
    base = qs.retime_quintic_path(path, vmax, [1.0, 1.0, 1.0], None, 7)
    for p_in, v_in in [(misaligned(path), misaligned(vmax)), (np.asfortranarray(path), vmax[::-1][::-1]),
                       (path.tolist(), vmax.astype(np.float32).astype(float)),
                       (np.repeat(path, 2, axis=1)[:, ::2], vmax)]:
        r = qs.retime_quintic_path(p_in, v_in, np.ones(3, np.int64), None, 7)
        assert all(bits_equal(x, y) for x, y in zip(r, base))


def test_edge_of_range_values_follow_the_arithmetic():
    # A subnormal limit makes the duration infinite; the samples are then inf or NaN.
    t, p, v, a, j, T = qs.retime_quintic_path([[0.0], [1.0]], [5e-324], num_samples_per_segment=3)
    assert T[0] == np.inf and np.isnan(t[0]) and t[1] == np.inf and v[1, 0] == 0.0
    # A tiny minimum_duration on a motionless path: T^3 underflows to 0.
    t, p, v, a, j, T = qs.retime_quintic_path([[0.0], [0.0]], [1.0], None, None, 3, 1e-110)
    assert T[0] == 1e-110 and np.isnan(j[0, 0])


# --- checks -----------------------------------------------------------------------

GOOD = dict(path=np.zeros((3, 2)), velocity_limits=np.ones(2), acceleration_limits=None,
            jerk_limits=None, num_samples_per_segment=5, minimum_duration=0.1)
PATH_MSG = "path must have shape (n_points, n_joints) with at least two points"
VEL_SHAPE_MSG = "velocity_limits must have shape (n_joints,)"
KD_MSG = "num_samples_per_segment must be at least 2 and minimum_duration must be positive"


@pytest.mark.parametrize("change, message", [
    (dict(path=np.zeros((1, 2))), PATH_MSG),
    (dict(path=np.zeros((3, 0)), velocity_limits=np.ones(0)), PATH_MSG),
    (dict(path=np.zeros(4)), PATH_MSG),
    (dict(path=np.zeros((3, 2, 1))), PATH_MSG),
    # path shape before everything else
    (dict(path=np.full((1, 2), np.nan), velocity_limits=np.ones(3), num_samples_per_segment=1), PATH_MSG),
    (dict(velocity_limits=np.ones(3)), VEL_SHAPE_MSG),
    (dict(velocity_limits=np.ones((1, 2))), VEL_SHAPE_MSG),
    (dict(velocity_limits=1.0), VEL_SHAPE_MSG),
    (dict(velocity_limits=np.ones(3), num_samples_per_segment=0), VEL_SHAPE_MSG),
    (dict(num_samples_per_segment=1), KD_MSG),
    (dict(num_samples_per_segment=-(2**63)), KD_MSG),
    (dict(minimum_duration=0.0), KD_MSG),
    (dict(minimum_duration=-1.0), KD_MSG),
    (dict(minimum_duration=np.nan), KD_MSG),
    (dict(minimum_duration=np.inf), KD_MSG),
    # the K / minimum_duration check comes before any finiteness test
    (dict(path=np.full((3, 2), np.nan), minimum_duration=0.0), KD_MSG),
    (dict(path=np.array([[0.0, 1.0], [np.inf, 0.0], [0.0, 0.0]])), "path must contain only finite values"),
    (dict(path=np.full((3, 2), np.nan), velocity_limits=[np.nan, 0.0]), "path must contain only finite values"),
    (dict(velocity_limits=[1.0, np.nan], acceleration_limits="x"), "velocity_limits must contain only finite values"),
    (dict(velocity_limits=[1.0, 0.0]), "velocity_limits must contain only positive values"),
    (dict(velocity_limits=[-1.0, 1.0], acceleration_limits=[0.0, 0.0]),
     "velocity_limits must contain only positive values"),
    (dict(acceleration_limits="fast"), "acceleration_limits must be array-like"),
    (dict(acceleration_limits=object()), "acceleration_limits must be array-like"),
    (dict(acceleration_limits=[1.0]), "acceleration_limits must have shape (n_joints,)"),
    (dict(acceleration_limits=2.0), "acceleration_limits must have shape (n_joints,)"),
    (dict(acceleration_limits=[[1.0, 1.0]]), "acceleration_limits must have shape (n_joints,)"),
    (dict(acceleration_limits=[1.0, np.inf]), "acceleration_limits must contain only finite values"),
    (dict(acceleration_limits=[1.0, 0.0], jerk_limits=[np.nan]), "acceleration_limits must contain only positive values"),
    (dict(acceleration_limits=[1.0, -0.0]), "acceleration_limits must contain only positive values"),
    (dict(acceleration_limits=[1.0, 1.0], jerk_limits=2.0), "jerk_limits must have shape (n_joints,)"),
    (dict(jerk_limits=[[1.0], [1.0]]), "jerk_limits must have shape (n_joints,)"),
    (dict(jerk_limits={"a": 1}), "jerk_limits must be array-like"),
    (dict(jerk_limits=[np.nan, 1.0]), "jerk_limits must contain only finite values"),
    (dict(jerk_limits=[1.0, -2.0]), "jerk_limits must contain only positive values"),
])
def test_retime_checks_in_order(change, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        qs.retime_quintic_path(**{**GOOD, **change})


def test_limits_accept_any_numeric_array_like():
    base = qs.retime_quintic_path(**{**GOOD, "path": random_path(3, 2), "acceleration_limits": [2.0, 3.0],
                                     "jerk_limits": [5.0, 1.0]})
    other = qs.retime_quintic_path(**{**GOOD, "path": random_path(3, 2),
                                      "acceleration_limits": np.array([2, 3], np.int8),
                                      "jerk_limits": (5, True)})
    assert all(bits_equal(x, y) for x, y in zip(base, other))


def test_sample_count_that_cannot_be_addressed_is_memory_error():
    with pytest.raises(MemoryError):
        qs.retime_quintic_path(np.zeros((3, 1)), [1.0], num_samples_per_segment=2**62)
    with pytest.raises(MemoryError):
        qs.retime_quintic_path(np.zeros((2, 4)), np.ones(4), num_samples_per_segment=2**61)


@pytest.mark.no_sanitizer
def test_sample_arrays_that_cannot_be_allocated_are_memory_error():
    with pytest.raises(MemoryError):
        qs.retime_quintic_path(np.zeros((2, 1)), [1.0], num_samples_per_segment=2**56)


# --- interpreter lock -------------------------------------------------------------

def _sampling_heavy():
    # Many samples per segment: the call is almost all sampling.
    path = random_path(3, 7)
    return back_to_back(qs.retime_quintic_path, (path, np.ones(7), None, None, 100_000), 28)


def _durations_heavy():
    # Two samples per segment and limits so large that every bound is subnormal
    # (slow arithmetic) while the samples stay normal: the call is almost all
    # durations, computed with the lock held.
    path = np.cumsum(np.random.default_rng(1).uniform(-1e-10, 1e-10, (10_000, 100)), axis=0)
    lim = np.full(100, 1e300)
    return back_to_back(qs.retime_quintic_path, (path, lim, lim, lim, 2, 1.0), 1)


@pytest.mark.parametrize("work, releases", [(_sampling_heavy, True), (_durations_heavy, False)],
                         ids=["sampling", "durations"])
def test_lock_released_for_sampling_only(work, releases):
    elapsed, share = lockout_share(work())
    assert (share < 0.5) == releases, (elapsed, share)
