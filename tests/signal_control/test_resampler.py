"""zephalux.estimation._resampler: weight normalisation and systematic
resampling against a NumPy replica (sums one addition at a time in index
order) and against np.searchsorted of the systematic grid."""
import re

import numpy as np
import pytest

from zephalux.estimation import _resampler as rs

EMPTY = "weights cannot be empty"
NOT_POSITIVE = "weights must sum to a positive value"


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


class Draw:
    """An rng whose random() returns a fixed value."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def random(self):
        self.calls += 1
        return self.value


def total_in_order(values):
    """0.0 + v[0] + v[1] + ..., one addition at a time."""
    with np.errstate(over="ignore"):
        return np.add.accumulate(np.concatenate([[0.0], values]))[-1]


def normalize_reference(w):
    out = np.where(w < 0, 0.0, w)
    return out / total_in_order(out)


def resample_reference(w, offset):
    """(normalised weights, indices) for non-negative weights."""
    n = w.size
    norm = w / total_in_order(w)
    cumulative = np.add.accumulate(norm)
    thresholds = (np.arange(n, dtype=np.float64) + offset) * (1.0 / n)
    return norm, np.minimum(np.searchsorted(cumulative, thresholds, side="left"), n - 1)


def awkward_weights(n, seed):
    """Weights whose running sums cross binades, meet exact ties and carry
    values of many magnitudes."""
    rng = np.random.default_rng(seed)
    return {
        "uniform": rng.random(n),
        "magnitudes": np.ldexp(rng.random(n), rng.integers(-60, 40, n)),
        "growing": np.ldexp(1.0, np.arange(n) % 80 - 40) * (1 + rng.random(n)),
        "ties at 2**52": np.concatenate([[2.0 ** 52], np.full(n - 1, 0.5)]),
        "ties at odd 2**52+1": np.concatenate([[2.0 ** 52 + 1], np.full(n - 1, 0.5)]),
        "halves of a step": np.concatenate([[2.0 ** 40], rng.integers(0, 4, n - 1) * 2.0 ** -13]),
        "integers": rng.integers(0, 1000, n).astype(np.float64),
        "tenths": np.full(n, 0.1),
        "subnormal": np.full(n, 5e-324) * rng.integers(1, 9, n),
        "with negatives": rng.standard_normal(n) + 0.3,
        "huge": np.full(n, 1e305),
    }


def test_registration():
    assert rs.__doc__ == "Accelerated hot paths for particle filters."
    assert rs.systematic_resample.__doc__ is None and rs.normalize_weights.__doc__ is None
    assert rs.systematic_resample.__defaults__ == (None,)
    assert rs.systematic_resample.__code__.co_varnames == ("weights", "rng")
    assert rs.normalize_weights.__module__ == "zephalux.estimation._resampler"
    with raises(TypeError, "normalize_weights() takes exactly 1 positional argument (2 given)"):
        rs.normalize_weights(np.ones(2), None)


# ---- normalize_weights -----------------------------------------------------------------

@pytest.mark.parametrize("weights, expected", [
    ([1.0, 3.0], [0.25, 0.75]),
    ([-1.0, 3.0], [0.0, 1.0]),
    ([np.nan, 1.0], [np.nan, np.nan]),
    ([np.inf, 1.0], [np.nan, 0.0]),
    ([7.0], [1.0]),
])
def test_normalize_cases(weights, expected):
    w = np.array(weights)
    before = w.copy()
    out = rs.normalize_weights(w)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(w, before)
    assert out.flags.c_contiguous and out.flags.writeable and not np.shares_memory(out, w)


def test_normalize_keeps_the_sign_of_zero():
    out = rs.normalize_weights(np.array([-0.0, -2.0, 1.0]))
    assert np.signbit(out[0]) and not np.signbit(out[1])


@pytest.mark.parametrize("weights, msg", [
    ([-1.0, -2.0], NOT_POSITIVE), ([0.0, 0.0], NOT_POSITIVE), ([-0.0], NOT_POSITIVE), ([], EMPTY),
])
def test_normalize_refusals(weights, msg):
    with raises(ValueError, msg):
        rs.normalize_weights(np.array(weights, dtype=np.float64))


@pytest.mark.parametrize("n", [1, 31, 1000, 4099])
def test_normalize_sums_in_index_order(n):
    for name, w in awkward_weights(n, seed=n).items():
        got = rs.normalize_weights(w)
        np.testing.assert_array_equal(got, normalize_reference(w), err_msg=name)


def test_normalize_reads_any_layout():
    w = np.random.default_rng(1).random(3000) - 0.1
    expected = normalize_reference(w)
    wide = np.repeat(w, 3)[::3]
    readonly = w.copy()
    readonly.flags.writeable = False
    raw = np.zeros(w.nbytes + 1, dtype=np.uint8)
    misaligned = np.ndarray(w.shape, dtype=w.dtype, buffer=raw.data, offset=1)
    misaligned[...] = w
    for view in (wide, readonly, misaligned):
        np.testing.assert_array_equal(rs.normalize_weights(view), expected)
    np.testing.assert_array_equal(rs.normalize_weights(w[::-1].copy()[::-1]), expected)
    np.testing.assert_array_equal(rs.normalize_weights(w[::-1]), normalize_reference(w[::-1]))


# ---- systematic_resample -------------------------------------------------------------------

@pytest.mark.parametrize("weights, offset, expected", [
    ([1.0, 1.0, 1.0, 1.0], 0.5, [0, 1, 2, 3]),
    ([1.0, 1.0, 1.0, 1.0], 0.0, [0, 0, 1, 2]),
    ([0.0, 1.0], 0.3, [1, 1]),
    ([0.0, 1.0], 0.0, [0, 1]),
    ([5.0], 0.99, [0]),
    ([5.0], 7.0, [0]),
    ([1.0, 2.0, 1.0], 1.5, [1, 2, 2]),
    ([1.0, 1.0, 1.0, 1.0], 1.2, [1, 2, 3, 3]),
    ([1.0, 2.0, 1.0], -4.0, [0, 0, 0]),
    ([1.0, 1.0, 1.0, 1.0], "0.5", [0, 1, 2, 3]),
    ([1.0, 1.0, 1.0, 1.0], 1, [0, 1, 2, 3]),
    ([1.0, 1.0], np.float32(0.25), [0, 1]),
])
def test_resample_cases(weights, offset, expected):
    w = np.array(weights)
    draw = Draw(offset)
    idx = rs.systematic_resample(w, draw)
    assert idx.dtype == np.intp and idx.tolist() == expected
    assert draw.calls == 1


def test_resample_normalises_in_place():
    w = np.array([1.0, 3.0])
    rs.systematic_resample(w, Draw(0.5))
    assert w.tolist() == [0.25, 0.75]
    base = np.arange(1.0, 13.0)
    strided = base[::3]
    rs.systematic_resample(strided, Draw(0.5))
    np.testing.assert_array_equal(strided, np.array([1.0, 4.0, 7.0, 10.0]) / 22.0)
    np.testing.assert_array_equal(base[1::3], [2.0, 5.0, 8.0, 11.0])


@pytest.mark.parametrize("n", [1, 64, 5000])
def test_resample_against_the_replica_and_searchsorted(n):
    rng = np.random.default_rng(n)
    for name, w in awkward_weights(n, seed=n).items():
        if name == "with negatives":
            continue
        for offset in (0.0, 0.37, 0.999):
            caller = w.copy()
            got = rs.systematic_resample(caller, Draw(offset))
            norm, expected = resample_reference(w, offset)
            np.testing.assert_array_equal(caller, norm, err_msg=name)
            np.testing.assert_array_equal(got, expected, err_msg=name)
    w = rng.random(n)
    got = rs.systematic_resample(w.copy(), Draw(0.37))
    c = np.cumsum(w / w.sum())
    grid = (np.arange(n) + 0.37) * (1.0 / n)
    np.testing.assert_array_equal(got, np.minimum(np.searchsorted(c, grid, side="left"), n - 1))


def test_resample_with_negative_weights_uses_them_as_they_are():
    w = np.array([2.0, -1.0, 1.0, 2.0])
    idx = rs.systematic_resample(w, Draw(0.0))
    # running sums 0.5, 0.25, 0.5, 1.0; thresholds 0, 0.25, 0.5, 0.75
    assert idx.tolist() == [0, 0, 0, 3]
    np.testing.assert_array_equal(w, [0.5, -0.25, 0.25, 0.5])


def test_resample_default_generator():
    w = np.random.default_rng(5).random(200)
    for _ in range(5):
        idx = rs.systematic_resample(w.copy())
        assert idx.shape == (200,) and idx.min() >= 0 and idx.max() <= 199
        assert (np.diff(idx) >= 0).all()
    idx = rs.systematic_resample(w.copy(), np.random.default_rng(0))
    np.testing.assert_array_equal(idx, resample_reference(w, np.random.default_rng(0).random())[1])


def test_resample_refusals_leave_the_weights_alone():
    for weights, msg in (([-1.0, 0.5], NOT_POSITIVE), ([0.0, 0.0], NOT_POSITIVE), ([np.nan, 1.0], NOT_POSITIVE),
                         ([np.inf, -np.inf], NOT_POSITIVE)):
        w = np.array(weights)
        before = w.copy()
        draw = Draw(0.5)
        with raises(ValueError, msg):
            rs.systematic_resample(w, draw)
        np.testing.assert_array_equal(w, before)
        assert draw.calls == 0
    with raises(ValueError, EMPTY):
        rs.systematic_resample(np.zeros(0), Draw(0.5))
    readonly = np.array([1.0, 3.0])
    readonly.flags.writeable = False
    with raises(ValueError, "buffer source array is read-only"):
        rs.systematic_resample(readonly, Draw(0.5))
    empty_readonly = np.zeros(0)
    empty_readonly.flags.writeable = False
    with raises(ValueError, "buffer source array is read-only"):
        rs.systematic_resample(empty_readonly)
    assert readonly.tolist() == [1.0, 3.0]


def test_resample_rng_failures_come_after_the_normalisation():
    w = np.array([1.0, 3.0])
    with pytest.raises(AttributeError):
        rs.systematic_resample(w, object())
    assert w.tolist() == [0.25, 0.75]
    w = np.array([1.0, 3.0])
    with pytest.raises(ValueError, match="could not convert string to float"):
        rs.systematic_resample(w, Draw("half"))
    assert w.tolist() == [0.25, 0.75]
    with pytest.raises(TypeError):
        rs.systematic_resample(np.array([1.0]), Draw(None))


@pytest.mark.parametrize("fn", [rs.normalize_weights, rs.systematic_resample])
@pytest.mark.parametrize("bad, exc, msg", [
    (None, TypeError, "Argument 'weights' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ([1.0, 2.0], TypeError, "Argument 'weights' has incorrect type (expected numpy.ndarray, got list)"),
    (np.ones(2, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (np.ones(2, dtype=">f8"), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
    (np.ones((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.array(1.0), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
])
def test_weights_checks(fn, bad, exc, msg):
    with raises(exc, msg):
        fn(bad)


def test_numpy_is_reached_through_np(numpy_spy):
    calls = numpy_spy(rs)
    rs.systematic_resample(np.ones(3))
    assert calls == ["asarray", "float64", "empty", "intp", "empty", "float64", "random"]
    calls.clear()
    rs.normalize_weights(np.ones(3))
    assert calls == ["empty", "float64"]
