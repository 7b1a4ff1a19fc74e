"""_wave_prims.online_cusum: the streaming two-sided CUSUM detector, against a
sample-by-sample Python loop, fed whole and in chunks."""
import math
import re

import numpy as np
import pytest

import _wave_prims as wp
from lock_probe import back_to_back, lockout_share
from wave_reference import cusum_reference

NAN, INF = float("nan"), float("inf")
FRESH = (np.zeros(0), NAN, 0.0, 0.0, 0)     # baseline, mean, pos, neg, sample_index


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def call(x, baseline=FRESH[0], mean=NAN, pos=0.0, neg=0.0, sample_index=0, threshold=5.0, drift=0.5,
         baseline_window=10, cooldown_remaining=0, cooldown=3):
    return wp.online_cusum(x, baseline, mean, pos, neg, sample_index, threshold, drift, baseline_window,
                           cooldown_remaining, cooldown)


def assert_same_state(got, want):
    assert len(got) == 7
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    for g, w in zip(got[2:], want[2:]):
        assert g == w or (math.isnan(g) and math.isnan(w)), (got, want)


def stream(n, bursts, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n)
    for start in rng.choice(np.arange(50, n - 30), bursts, replace=False):
        x[start:start + 20] += rng.choice([-4.0, 4.0])
    return x


def run_in_chunks(x, cuts, **settings):
    """One call per chunk, members 2-6 and 7 of each result handed to the next call."""
    baseline, mean, pos, neg, index = FRESH
    cooling = 0
    points = []
    for chunk in np.split(x, cuts):
        out = call(chunk, baseline, mean, pos, neg, index, cooldown_remaining=cooling, **settings)
        points.append(out[0])
        baseline, mean, pos, neg, index, cooling = out[1:]
    return (np.concatenate(points), baseline, mean, pos, neg, index, cooling)


# ---- against the sample loop ---------------------------------------------------------------

@pytest.mark.parametrize("settings", [
    dict(threshold=5.0, drift=0.5, baseline_window=10, cooldown=3),
    dict(threshold=2.0, drift=0.0, baseline_window=1, cooldown=0),
    dict(threshold=8.0, drift=-0.25, baseline_window=200, cooldown=40),
])
def test_detector_equals_the_sample_loop(settings):
    x = stream(3000, 25, seed=settings["baseline_window"])
    got = call(x, **settings)
    want = cusum_reference(x, [], NAN, 0.0, 0.0, 0, settings["threshold"], settings["drift"],
                           settings["baseline_window"], 0, settings["cooldown"])
    assert len(want[0]) > 5
    assert_same_state(got, want)


@pytest.mark.parametrize("cuts", [
    [1, 2, 3, 9, 10, 11, 500, 1500],       # inside, at and after the warm-up, then large pieces
    list(range(7, 3000, 7)),               # many small chunks
    [2999],
])
def test_chunks_give_the_same_change_points_and_state(cuts):
    x = stream(3000, 25, seed=3)
    settings = dict(threshold=5.0, drift=0.5, baseline_window=10, cooldown=3)
    assert_same_state(run_in_chunks(x, cuts, **settings), call(x, **settings))


def test_a_passed_in_state_continues_the_stream():
    x = stream(400, 6, seed=4)
    state = (np.array([0.5, -0.25, 1.0]), NAN, 0.3, -7.0, -12, 5.0, 0.5, 5, 1, 4)
    got = wp.online_cusum(x, *state)
    want = cusum_reference(x, *state)
    assert_same_state(got, want)


# ---- documented behaviour -----------------------------------------------------------------

def test_warm_up_then_the_next_sample_is_tested():
    points, baseline, mean, pos, neg, index, cooling = call([1.0, 2.0, 3.0, 10.0], threshold=7.5, drift=0.0,
                                                            baseline_window=3, cooldown=2)
    np.testing.assert_array_equal(baseline, [1.0, 2.0, 3.0])
    assert mean == 2.0 and index == 4
    np.testing.assert_array_equal(points, [3])              # d = 8 >= 7.5 fires at once
    assert (pos, neg, cooling) == (0.0, 0.0, 2)
    _, _, _, pos, _, _, _ = call([1.0, 2.0, 3.0, 10.0], threshold=9.0, drift=0.5, baseline_window=3)
    assert pos == 7.5


def test_mean_covers_every_baseline_sample():
    out = call([6.0, 100.0], baseline=np.array([1.0, 2.0, 3.0, 4.0, 5.0]), baseline_window=3, threshold=1e9)
    np.testing.assert_array_equal(out[1], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    assert out[2] == 3.5 and out[5] == 2                     # 100.0 is already tested
    assert out[3] == (0.0 + (100.0 - 3.5)) - 0.5


def test_incomplete_warm_up_leaves_the_sums():
    out = call([1.0, 2.0], baseline=np.array([0.5]), pos=3.0, neg=-2.0, sample_index=40, cooldown_remaining=7,
               baseline_window=10)
    assert len(out[0]) == 0 and out[0].dtype == np.int64
    np.testing.assert_array_equal(out[1], [0.5, 1.0, 2.0])
    assert math.isnan(out[2]) and out[3:] == (3.0, -2.0, 42, 7)


@pytest.mark.parametrize("samples, fires", [([0.5, 0.5], [1]), ([-0.5, -0.5], [1]), ([0.5, 0.4999], [])])
def test_alarm_at_the_threshold_itself(samples, fires):
    out = call(samples, mean=0.0, threshold=1.0, drift=0.0)
    np.testing.assert_array_equal(out[0], fires)


def test_cooldown_suppresses_alarms_while_the_sums_grow():
    x = np.full(8, 2.0)
    # threshold 2: alarm, three silent samples (the sum reaches 6), then an alarm at once
    out = call(x, mean=0.0, threshold=2.0, drift=0.0, cooldown=3)
    np.testing.assert_array_equal(out[0], [0, 4])
    assert out[3:] == (6.0, 0.0, 8, 0)
    out = call(x, mean=0.0, threshold=2.0, drift=0.0, cooldown=0)
    np.testing.assert_array_equal(out[0], np.arange(8))


def test_non_finite_sums_passed_in_become_zero():
    out = call([0.25], mean=0.0, pos=NAN, neg=NAN, threshold=1.0, drift=0.0)
    assert out[3:5] == (0.0, 0.0)
    out = call([0.25, 0.25], mean=0.0, pos=NAN, neg=NAN, threshold=1.0, drift=0.0)
    assert out[3:5] == (0.25, 0.0)
    out = call([0.0], mean=0.0, pos=INF, neg=-INF, threshold=1.0, drift=0.0, cooldown=0)
    np.testing.assert_array_equal(out[0], [0])               # inf - inf is not tested; the alarm is
    assert out[3:5] == (0.0, 0.0)


def test_result_members_and_fresh_arrays():
    baseline = np.array([1.0, 2.0, 3.0])
    out = call(np.ones(5), baseline=baseline, mean=2.0, sample_index=np.int64(7), threshold=1.0, drift=0.0)
    assert type(out) is tuple and len(out) == 7
    assert out[0].dtype == np.int64 and out[1].dtype == np.float64
    assert out[1] is not baseline and not np.shares_memory(out[1], baseline)
    np.testing.assert_array_equal(out[1], baseline)
    assert [type(v) for v in out[2:]] == [float, float, float, int, int]
    np.testing.assert_array_equal(baseline, [1.0, 2.0, 3.0])


# ---- checks -------------------------------------------------------------------------------

@pytest.mark.parametrize("changes, message", [
    (dict(x=[]), "x must be a non-empty 1D array"),
    (dict(x=np.ones((2, 2))), "x must be a non-empty 1D array"),
    (dict(x=[1.0, INF]), "x must contain only finite values"),
    (dict(baseline=np.ones((1, 1))), "baseline must be a 1D array"),
    (dict(baseline=[NAN]), "baseline must contain only finite values"),
    (dict(threshold=0.0), "threshold must be positive and finite"),
    (dict(threshold=-1.0), "threshold must be positive and finite"),
    (dict(threshold=NAN), "threshold must be positive and finite"),
    (dict(threshold=INF), "threshold must be positive and finite"),
    (dict(drift=NAN), "drift must be finite"),
    (dict(drift=-INF), "drift must be finite"),
    (dict(baseline_window=0), "baseline_window must be at least 1"),
    (dict(cooldown_remaining=-1), "cooldown values must be non-negative"),
    (dict(cooldown=-1), "cooldown values must be non-negative"),
    # the first failing check in order wins
    (dict(x=[NAN], baseline=[NAN], threshold=0.0), "x must contain only finite values"),
    (dict(baseline=[INF], threshold=0.0, drift=NAN), "baseline must contain only finite values"),
    (dict(threshold=0.0, drift=NAN, baseline_window=0), "threshold must be positive and finite"),
    (dict(drift=INF, baseline_window=0, cooldown=-1), "drift must be finite"),
    (dict(baseline_window=-5, cooldown_remaining=-1), "baseline_window must be at least 1"),
    (dict(sample_index=2**63 - 1, cooldown=-1), "cooldown values must be non-negative"),
])
def test_checks_in_order(changes, message):
    args = dict(x=[1.0, 2.0])
    args.update(changes)
    with raises(ValueError, message):
        call(**args)


def test_mean_sums_and_index_are_not_tested():
    out = call([1.0], mean=INF, pos=-5.0, neg=5.0, sample_index=-(2**63), threshold=1.0)
    assert out[5] == -(2**63) + 1


@pytest.mark.parametrize("index, n", [(2**63 - 1, 1), (2**63 - 3, 3), (2**63 - 2**10, 2**10)])
def test_an_index_past_the_int64_range_is_refused(index, n):
    with pytest.raises(OverflowError):
        call(np.ones(n), sample_index=index)
    assert call(np.ones(n), sample_index=index - n)[5] == index


@pytest.mark.parametrize("changes", [dict(sample_index=2**63), dict(baseline_window=2**31),
                                     dict(cooldown=1.0), dict(threshold="5")])
def test_binding_layer_refuses_out_of_range_and_wrong_types(changes):
    with pytest.raises(TypeError):
        call([1.0], **changes)


def test_the_interpreter_lock_is_held_for_the_whole_call():
    x = np.random.default_rng(8).standard_normal(4_000_000)
    args = (x, FRESH[0], NAN, 0.0, 0.0, 0, 5.0, 0.5, 100, 0, 3)
    elapsed, share = lockout_share(back_to_back(wp.online_cusum, args, 9))
    assert share > 0.5, (elapsed, share)
