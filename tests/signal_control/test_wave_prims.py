"""_wave_prims: framing, the IIR filter and the ridge path (online_cusum has
its own file), against plain-Python loops in the specified operation order,
SciPy's lfilter and NumPy's sliding windows."""
import re
import tracemalloc

import numpy as np
import pytest
import scipy.signal as ss
from numpy.lib.stride_tricks import sliding_window_view

import _wave_prims as wp
from conftest import UNDER_SANITIZER, misaligned
from lock_probe import back_to_back, lockout_share, python_code_keeps_the_lock, refusals_back_to_back
from wave_reference import iir_reference, ridge_reference

NAN, INF = float("nan"), float("inf")


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def same_bits(got, want):
    """Equal values, NaN where NaN, and the same sign on every zero."""
    np.testing.assert_array_equal(got, want)
    assert (np.signbit(got) == np.signbit(want)).all()


# ---- the module ------------------------------------------------------------------------

def test_registration_and_positional_only_arguments():
    public = [name for name in vars(wp) if not name.startswith("_")]
    assert public == ["frame_signal", "iir_filter_1d", "online_cusum", "ridge_path"]
    assert wp.__doc__ and "\n" not in wp.__doc__.strip()
    with pytest.raises(TypeError):
        wp.frame_signal(x=np.ones(4), frame_length=2, hop_length=1, pad_end=False)
    with pytest.raises(TypeError):
        wp.ridge_path(np.ones((2, 2)), smoothness=0.1, max_jump=1)


@pytest.mark.parametrize("call", [
    lambda: wp.frame_signal(np.ones(8), 2.0, 1, False),             # float for a 32-bit int
    lambda: wp.frame_signal(np.ones(8), 2, 2**31, False),           # outside the 32-bit range
    lambda: wp.ridge_path(np.ones((2, 2)), 0.1, 1.5),
    lambda: wp.iir_filter_1d("not numbers", [1.0], [1.0]),          # not convertible to float64
    lambda: wp.iir_filter_1d(np.ones(3), [1.0]),                    # missing argument
], ids=["float-int", "int-range", "float-max-jump", "string-array", "argument-count"])
def test_binding_layer_refuses_with_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_binding_layer_conversions():
    x = [0.0, 1.0, 2.0, 3.0, 4.0]
    want = wp.frame_signal(np.array(x), 2, 2, False)
    np.testing.assert_array_equal(wp.frame_signal(x, np.int64(2), np.int32(2), None), want)  # None: false
    np.testing.assert_array_equal(wp.frame_signal(np.arange(5, dtype=np.int32), 2, 2, np.bool_(False)), want)
    assert wp.frame_signal(x, 2, 2, 1).shape == (3, 2)                                          # truth value
    assert wp.ridge_path([[1, 2], [3, 4]], 1, np.int16(1)).dtype == np.int64


# ---- frame_signal --------------------------------------------------------------------------

def frames_reference(x, L, h, pad_end):
    n = len(x)
    p = 0
    if pad_end:
        p = L - n if n < L else (h - (n - L) % h) % h
    padded = np.concatenate([x, np.zeros(p)])
    if len(padded) < L:
        return np.zeros((0, L))
    return sliding_window_view(padded, L)[::h]


@pytest.mark.parametrize("n, L, h, pad_end, rows", [
    (3, 5, 1, False, 0),          # shorter than a frame: no frames
    (3, 5, 1, True, 1),           # ... one frame padded with zeros
    (5, 5, 2, False, 1), (5, 5, 2, True, 1),
    (10, 4, 3, False, 3), (10, 4, 3, True, 3),      # p = 0
    (10, 4, 5, False, 2), (10, 4, 5, True, 3),      # the padded frame holds padding only
    (11, 4, 3, True, 4),
    (1, 1, 1, False, 1),
    (100_000, 129, 7, True, 14_269),                # large: written past the caches, odd rows
    (2_500_000, 40, 97, True, 25_774),              # large, hop longer than the frame
])
def test_frames_match_sliding_windows(n, L, h, pad_end, rows):
    x = np.random.default_rng(n).standard_normal(n)
    got = wp.frame_signal(x, L, h, pad_end)
    assert got.shape == (rows, L) and got.dtype == np.float64 and got.flags.c_contiguous
    same_bits(got, frames_reference(x, L, h, pad_end))


def test_frames_copy_the_samples_bit_for_bit_and_pad_with_positive_zero():
    x = np.array([-0.0, 5e-324, -1e308, 1.5])
    got = wp.frame_signal(x, 3, 2, True)
    same_bits(got, [[-0.0, 5e-324, -1e308], [-1e308, 1.5, 0.0]])


@pytest.mark.parametrize("view", [
    lambda x: x[::-1], lambda x: np.repeat(x, 2)[::2], misaligned, lambda x: x.tolist(),
    lambda x: np.asarray(x, dtype=np.float32).astype(np.float64),
], ids=["reversed", "strided", "misaligned", "list", "float32-exact"])
def test_frames_of_views_equal_frames_of_contiguous_copies(view):
    x = np.arange(2001, dtype=np.float64) * 0.5
    same_bits(wp.frame_signal(view(x), 64, 5, True), wp.frame_signal(np.ascontiguousarray(view(x)), 64, 5, True))


@pytest.mark.parametrize("x, L, h, message", [
    (np.ones((2, 3)), 2, 1, "x must be a non-empty 1D array"),
    (np.ones(0), 2, 1, "x must be a non-empty 1D array"),
    (5.0, 2, 1, "x must be a non-empty 1D array"),
    (np.array([1.0, NAN]), 2, 1, "x must contain only finite values"),
    (np.array([1.0, -INF]), 0, 1, "x must contain only finite values"),     # x before the lengths
    (np.ones(4), 0, 1, "frame_length and hop_length must be at least 1"),
    (np.ones(4), 1, 0, "frame_length and hop_length must be at least 1"),
    (np.ones(4), -3, -3, "frame_length and hop_length must be at least 1"),
])
def test_frame_checks_in_order(x, L, h, message):
    with raises(ValueError, message):
        wp.frame_signal(x, L, h, False)


@pytest.mark.parametrize("n, L, h, pad_end", [
    (20, 4, 3, False),            # small; the last samples lie in no frame
    (20, 4, 7, True),             # samples between frames
    (3, 5, 1, False),             # no frame at all
    (400_000, 64, 5, False),      # large
    (2_500_000, 40, 97, False),   # large, samples between frames and after the last
])
def test_a_non_finite_sample_anywhere_is_refused(n, L, h, pad_end):
    rng = np.random.default_rng(1)
    x = rng.standard_normal(n)
    for where in sorted({0, 1, n // 2, n - 1, min(L + 1, n - 1), min(L + h // 2, n - 1)}):
        bad = x.copy()
        bad[where] = NAN if where % 2 else INF
        with raises(ValueError, "x must contain only finite values"):
            wp.frame_signal(bad, L, h, pad_end)
    assert wp.frame_signal(x, L, h, pad_end).shape[1] == L


# ---- iir_filter_1d ------------------------------------------------------------------------

def random_filter(rng, nb, na, scale=0.3):
    return rng.standard_normal(nb), np.concatenate([[1.0], rng.standard_normal(na - 1) * scale])


@pytest.mark.parametrize("nb, na", [(1, 1), (3, 1), (1, 2), (5, 5), (2, 4), (4, 7), (6, 8), (3, 9), (2, 12)])
def test_filter_equals_the_python_recurrence_bit_for_bit(nb, na):
    rng = np.random.default_rng(10 * nb + na)
    x = rng.standard_normal(700)
    b, a = random_filter(rng, nb, na)
    same_bits(wp.iir_filter_1d(x, b, a), iir_reference(x, b, a))


@pytest.mark.parametrize("values", [
    pytest.param(lambda rng, n: rng.standard_normal(n) * 1e-310, id="subnormal"),
    pytest.param(lambda rng, n: rng.standard_normal(n) * 1e300, id="overflowing"),
    pytest.param(lambda rng, n: np.where(rng.random(n) < 0.5, 0.0, -0.0), id="signed-zeros"),
    pytest.param(lambda rng, n: np.r_[rng.standard_normal(n // 2) * 1e-310, rng.standard_normal(n - n // 2)],
                 id="subnormal-then-normal"),
])
@pytest.mark.parametrize("na", [2, 3, 5, 7])
def test_filter_is_exact_outside_the_normal_range(values, na):
    # Values outside the normal double range leave the fast path, which must
    # still return exactly the double recurrence.
    rng = np.random.default_rng(na)
    x = values(rng, 3000)
    b, a = random_filter(rng, 3, na, scale=0.9)
    same_bits(wp.iir_filter_1d(x, b, a), iir_reference(x, b, a))


def test_growing_filter_overflows_like_the_recurrence():
    x = np.random.default_rng(2).standard_normal(3000)
    for a in ([1.0, -2.0], [1.0, 2.0, 0.5], [1.0, -1.5, 1.5, -1.5, 1.5]):
        np.testing.assert_array_equal(wp.iir_filter_1d(x, [1.0, 0.5], a), iir_reference(x, [1.0, 0.5], a))


@pytest.mark.parametrize("order, kind", [(1, "low"), (4, "low"), (4, "high"), (2, "bandpass")])
def test_filter_agrees_with_scipy_lfilter(order, kind):
    x = np.random.default_rng(order).standard_normal(20_000)
    b, a = ss.butter(order, 0.2 if kind != "bandpass" else [0.1, 0.3], btype=kind)
    np.testing.assert_allclose(wp.iir_filter_1d(x, b, a), ss.lfilter(b, a, x), rtol=1e-12, atol=1e-12)


def test_products_are_rounded_before_they_are_added():
    # With a fused multiply-add the second output would be 2**-60.
    assert wp.iir_filter_1d([1 + 2**-30, -(1 + 2**-29)], [1.0, 1 + 2**-30], [1.0])[1] == 0.0


def test_documented_filters():
    x = np.random.default_rng(3).standard_normal(50)
    np.testing.assert_array_equal(wp.iir_filter_1d(x, [0.5, 0.25], [1.0]), iir_reference(x, [0.5, 0.25], [1.0]))
    impulse = np.zeros(8)
    impulse[0] = 1.0
    np.testing.assert_array_equal(wp.iir_filter_1d(impulse, [1.0], [1.0, -0.5]), 0.5 ** np.arange(8))
    # a[0] takes no part: nothing is divided by it
    np.testing.assert_array_equal(wp.iir_filter_1d(x, [1.0, 0.3], [2.0, -0.4]),
                                  wp.iir_filter_1d(x, [1.0, 0.3], [1.0, -0.4]))
    # coefficients beyond the series' length are never reached
    long_b, long_a = np.arange(1.0, 9.0), np.r_[1.0, np.full(9, 0.1)]
    np.testing.assert_array_equal(wp.iir_filter_1d(x[:3], long_b, long_a), iir_reference(x[:3], long_b, long_a))
    np.testing.assert_array_equal(wp.iir_filter_1d(x[:3], long_b, long_a),
                                  wp.iir_filter_1d(x[:3], long_b[:3], long_a[:3]))
    for n in range(1, 5):
        for na in range(2, 11):
            np.testing.assert_array_equal(wp.iir_filter_1d(x[:n], long_b[:3], long_a[:na]),
                                          iir_reference(x[:n], long_b[:3], long_a[:na]))


@pytest.mark.parametrize("x, b, a, message", [
    (np.ones((2, 2)), [1.0], [1.0], "x must be a non-empty 1D array"),
    ([], [1.0], [1.0], "x must be a non-empty 1D array"),
    ([1.0, NAN], [1.0], [1.0], "x must contain only finite values"),
    ([1.0], [], [1.0], "b must be a non-empty 1D array"),
    ([1.0], [[1.0]], [1.0], "b must be a non-empty 1D array"),
    ([1.0], [INF], [1.0], "b must contain only finite values"),
    ([1.0], [1.0], [], "a must be a non-empty 1D array"),
    ([1.0], [1.0], [1.0, NAN], "a must contain only finite values"),
    ([1.0], [1.0], [0.0, 1.0], "a[0] must be non-zero"),
    ([1.0], [1.0], [-0.0], "a[0] must be non-zero"),
    # the first failing check in order wins
    ([INF], [], [], "x must contain only finite values"),
    ([NAN, 1.0], [1.0], [0.0], "x must contain only finite values"),
    ([1.0], [NAN], [NAN], "b must contain only finite values"),
    ([1.0], [1.0], [[0.0]], "a must be a non-empty 1D array"),
])
def test_filter_checks_in_order(x, b, a, message):
    with raises(ValueError, message):
        wp.iir_filter_1d(x, b, a)


@pytest.mark.parametrize("na", [1, 3, 5, 8, 12])
def test_a_non_finite_sample_anywhere_in_a_long_series_is_refused(na):
    rng = np.random.default_rng(na)
    x = rng.standard_normal(5001)
    b, a = random_filter(rng, 4, na)
    for where in (0, 2, 777, 2500, 4999, 5000):
        bad = x.copy()
        bad[where] = [NAN, INF, -INF][where % 3]
        with raises(ValueError, "x must contain only finite values"):
            wp.iir_filter_1d(bad, b, a)


def test_filter_views_equal_contiguous_copies_and_inputs_stay_untouched():
    rng = np.random.default_rng(4)
    x = rng.standard_normal(999)
    b, a = random_filter(rng, 4, 5)
    want = wp.iir_filter_1d(x, b, a)
    for xv, bv, av in [(misaligned(x), misaligned(b), misaligned(a)), (x.tolist(), b.tolist(), a.tolist())]:
        same_bits(wp.iir_filter_1d(xv, bv, av), want)
    rev = x[::-1]
    same_bits(wp.iir_filter_1d(rev, b, a), wp.iir_filter_1d(rev.copy(), b, a))
    kept = x.copy()
    assert wp.iir_filter_1d(x, b, a) is not x
    np.testing.assert_array_equal(x, kept)


# ---- ridge_path ------------------------------------------------------------------------------

@pytest.mark.parametrize("F, T, s, J", [
    (1, 1, 0.0, -1), (5, 1, 0.3, 2), (1, 6, 0.3, 0),
    (7, 9, 0.1, -1), (7, 9, 0.1, 0), (7, 9, 0.1, 1), (7, 9, 0.0, 2), (9, 8, 2.5, 3),
    (6, 5, 0.5, 6), (6, 5, 0.5, 2**31 - 1),
    (40, 30, 0.05, 4),
])
def test_ridge_equals_the_reference_programme(F, T, s, J):
    score = np.random.default_rng(F * 100 + T).standard_normal((F, T))
    got = wp.ridge_path(score, s, J)
    assert got.dtype == np.int64 and got.shape == (T,)
    np.testing.assert_array_equal(got, ridge_reference(score, s, J))


def test_ridge_follows_a_planted_ridge():
    rng = np.random.default_rng(5)
    F, T = 60, 300
    ridge = np.clip(30 + np.cumsum(rng.integers(-1, 2, T)), 0, F - 1)
    score = rng.standard_normal((F, T)) * 0.3
    score[ridge, np.arange(T)] += 4.0
    np.testing.assert_array_equal(wp.ridge_path(score, 0.01, 2), ridge)


def test_ridge_ties_and_documented_cases():
    # equal candidates: the lowest predecessor; equal ends: the lowest row
    np.testing.assert_array_equal(wp.ridge_path(np.zeros((4, 5)), 0.0, -1), np.zeros(5))
    np.testing.assert_array_equal(wp.ridge_path([[0.0, 1.0], [1.0, 1.0]], 0.0, -1), [1, 0])
    # one time step: the first row holding the column's maximum
    np.testing.assert_array_equal(wp.ridge_path([[1.0], [3.0], [3.0]], 0.5, -1), [1])
    # one row: zeros
    np.testing.assert_array_equal(wp.ridge_path(np.ones((1, 4)), 0.5, 3), np.zeros(4))
    # max_jump 0: the row with the largest sum (first on ties), whatever the columns
    score = np.array([[3.0, 0.0, 0.0], [0.0, 1.0, 2.5], [2.0, 2.0, 0.0]])
    np.testing.assert_array_equal(wp.ridge_path(score, 0.0, 0), [2, 2, 2])
    np.testing.assert_array_equal(wp.ridge_path([[1.0, 1.0], [2.0, 0.0]], 0.0, 0), [0, 0])
    # the penalty is quadratic: one jump of 2 costs 4s, two jumps of 1 cost 2s
    score = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    np.testing.assert_array_equal(wp.ridge_path(score, 0.3, -1), [0, 1, 2])
    np.testing.assert_array_equal(wp.ridge_path(score, 0.3, 0), [0, 0, 0])


@pytest.mark.parametrize("score, s, J, message", [
    (np.ones(3), 0.1, 1, "score must be a non-empty 2D array"),
    (np.ones((0, 4)), 0.1, 1, "score must be a non-empty 2D array"),
    (np.ones((4, 0)), 0.1, 1, "score must be a non-empty 2D array"),
    (np.ones((2, 2, 2)), 0.1, 1, "score must be a non-empty 2D array"),
    (np.array([[1.0, NAN]]), 0.1, 1, "score must contain only finite values"),
    (np.array([[1.0, NAN]]), -1.0, -5, "score must contain only finite values"),
    (np.ones((2, 2)), -1e-300, 1, "smoothness must be non-negative and finite"),
    (np.ones((2, 2)), NAN, 1, "smoothness must be non-negative and finite"),
    (np.ones((2, 2)), INF, -2, "smoothness must be non-negative and finite"),
    (np.ones((2, 2)), 0.1, -2, "max_jump must be non-negative or -1"),
])
def test_ridge_checks_in_order(score, s, J, message):
    with raises(ValueError, message):
        wp.ridge_path(score, s, J)


def test_ridge_accepts_negative_zero_smoothness_and_reads_views():
    score = np.random.default_rng(6).standard_normal((9, 12))
    np.testing.assert_array_equal(wp.ridge_path(score, -0.0, 2), wp.ridge_path(score, 0.0, 2))
    want = wp.ridge_path(np.asfortranarray(score.T).T.copy(), 0.2, 1)
    for view in (np.asfortranarray(score), misaligned(score), score.tolist()):
        np.testing.assert_array_equal(wp.ridge_path(view, 0.2, 1), want)
    flipped = score[::-1, ::-1]
    np.testing.assert_array_equal(wp.ridge_path(flipped, 0.2, 1), wp.ridge_path(flipped.copy(), 0.2, 1))


# ---- the interpreter lock -------------------------------------------------------------------------

LOCK_X = np.random.default_rng(7).standard_normal(4_000_000)

# 32 MB of samples whose very last value is NaN: the finiteness test reads all
# of them (a few ms) before it refuses the call.
LOCK_LAST_NAN = LOCK_X.copy()
LOCK_LAST_NAN[-1] = NAN


def refused_after_a_full_scan(fn, *args):
    return refusals_back_to_back(fn, (LOCK_LAST_NAN, *args), 120, ValueError, "x must contain only finite values")


# Under the address sanitizer the allocations made with the lock held (the
# 64 MB frame matrix, whose memory the sanitizer prepares) outweigh the copy.
computed = pytest.mark.skipif(UNDER_SANITIZER, reason="allocation dominates the call under the address sanitizer")


# Calls of 20 to 100 ms back to back: holding the lock through the computation
# would keep the other thread out for all of them; the copies and allocations
# made with the lock held keep it out for a part of one call. The test of x
# runs with the lock held, before anything is allocated, so a call refused for
# its last value keeps the lock throughout.
@pytest.mark.parametrize("work, releases", [
    pytest.param(back_to_back(wp.iir_filter_1d, (LOCK_X, [0.2, 0.3], [1.0, -0.5, 0.1]), 12), True,
                 id="iir_filter_1d", marks=computed),
    pytest.param(back_to_back(wp.frame_signal, (LOCK_X[:1_000_000], 256, 32, False), 7), True,
                 id="frame_signal", marks=computed),
    pytest.param(back_to_back(wp.ridge_path, (LOCK_X[:400_000].reshape(200, 2000), 0.1, -1), 5), True,
                 id="ridge_path", marks=computed),
    pytest.param(refused_after_a_full_scan(wp.iir_filter_1d, [0.2, 0.3], [1.0, -0.5, 0.1]), False,
                 id="iir_filter_1d-last-value-nan"),
    pytest.param(refused_after_a_full_scan(wp.frame_signal, 64, 64, False), False,
                 id="frame_signal-last-value-nan"),
])
def test_interpreter_lock(work, releases):
    with python_code_keeps_the_lock():
        elapsed, share = lockout_share(work)
    assert (share < 0.5) == releases, (elapsed, share)


# A call refused for x's last value allocates nothing the size of its result
# (x itself is already a float64 array and is read in place).
@pytest.mark.parametrize("fn, args, result_bytes", [
    (wp.frame_signal, (1024, 256, False), ((4_000_000 - 1024) // 256 + 1) * 1024 * 8),
    (wp.iir_filter_1d, ([0.2, 0.3], [1.0, -0.5, 0.1]), 4_000_000 * 8),
], ids=["frame_signal", "iir_filter_1d"])
def test_a_refused_call_allocates_no_result(fn, args, result_bytes):
    tracemalloc.start()
    try:
        with raises(ValueError, "x must contain only finite values"):
            fn(LOCK_LAST_NAN, *args)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < result_bytes // 1000, peak
