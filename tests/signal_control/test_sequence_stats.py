"""zephalux.math_tools._sequence_stats: Python loops in the stated order
(bit for bit), pandas and statsmodels as independent oracles, argument
handling of the typed-buffer frame."""
import math
import re

import numpy as np
import pytest

from zephalux.math_tools import _sequence_stats as ss
from lock_probe import lockout_share


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


# ---- references in the stated order ------------------------------------------

def ref_rolling(x, w):
    s = 0.0
    for k in range(w):
        s += float(x[k])
    out = [s / w]
    for k in range(1, len(x) - w + 1):
        s = (float(x[k + w - 1]) - float(x[k - 1])) + s
        out.append(s / w)
    return out


def ref_autocorrelation(x, lag, demean=True):
    n = len(x)
    if lag == 0:
        return 1.0
    if lag >= n:
        return 0.0
    c = [float(v) for v in x]
    if demean:
        mean = 0.0
        for v in c:
            mean += v
        mean /= n
        c = [v - mean for v in c]
    denom = 0.0
    for v in c:
        denom += v * v
    if denom == 0.0:
        return 0.0
    num = 0.0
    for k in range(n - lag):
        num += c[k + lag] * c[k]
    return num / denom


def ref_smoothing(x, alpha):
    keep = 1.0 - alpha
    out = [float(x[0])]
    for k in range(1, len(x)):
        out.append(alpha * float(x[k]) + keep * out[-1])
    return out


def ref_cusum(x, threshold, drift, direction):
    mean = 0.0
    for v in x:
        mean += float(v)
    mean /= len(x)
    pos = neg = 0.0
    out = []
    for j, v in enumerate(x):
        d = (float(v) - mean) - drift
        pos = d + pos
        if pos < 0:
            pos = 0.0
        neg = d + neg
        if neg > 0:
            neg = 0.0
        if direction == 1:
            alarm = pos > threshold
        elif direction == 2:
            alarm = -neg > threshold
        else:
            alarm = pos > threshold or -neg > threshold
        if alarm:
            out.append(j)
            pos = neg = 0.0
    return out


def same(a, b):
    return np.asarray(a, dtype=np.float64).tobytes() == np.asarray(b, dtype=np.float64).tobytes()


@pytest.fixture
def series():
    rng = np.random.default_rng(0)
    # magnitudes spread over decades, so another summation order rounds differently
    return rng.standard_normal(501) * 10 ** rng.uniform(-4, 4, 501) + 3.0


def views(x):
    """The series itself, a strided and a reversed view, a read-only copy."""
    big = np.repeat(x, 2)
    ro = x.copy()
    ro.flags.writeable = False
    return {"contiguous": x, "strided": big[::2], "reversed": x[::-1].copy()[::-1], "read-only": ro}


@pytest.mark.parametrize("view", ["contiguous", "strided", "reversed", "read-only"])
def test_bit_for_bit_against_ordered_loops(series, view):
    x = views(series)[view]
    for w in (1, 2, 7, 100, len(x)):
        assert same(ss.rolling_mean_1d(x, w), ref_rolling(series, w))
    for lag in (0, 1, 2, 5, 250, 500, 501, 900):
        for demean in (True, False):
            got = ss.autocorrelation_1d(x, lag, demean)
            assert type(got) is float and same(got, ref_autocorrelation(series, lag, demean))
    for alpha in (1.0, 0.5, 0.01, 1e-300):
        assert same(ss.exponential_smoothing_1d(x, alpha), ref_smoothing(series, alpha))
    for direction in (0, 1, 2, 7):
        assert ss.cusum_change_points_1d(x, 5.0, 0.25, direction) == ref_cusum(series, 5.0, 0.25, direction)


@pytest.mark.parametrize("n,max_lag", [(1, 0), (1, 3), (2, 5), (9, 8), (13, 12), (40, 17), (501, 30), (64, 200)])
@pytest.mark.parametrize("demean", [True, False])
def test_autocorrelation_function_equals_the_calls_it_stands_for(series, n, max_lag, demean):
    x = series[:n]
    got = ss.autocorrelation_function_1d(x, max_lag, demean)
    assert got.dtype == np.float64 and got.shape == (max_lag + 1,)
    want = [ss.autocorrelation_1d(x, lag, demean=demean) for lag in range(max_lag + 1)]
    assert same(got, want)
    assert same(got, [ref_autocorrelation(x, lag, demean) for lag in range(max_lag + 1)])


def test_autocorrelation_function_calls_the_module_attribute(monkeypatch):
    calls = []

    def fake(x, lag, demean=None):
        calls.append((lag, demean))
        return lag * 0.5

    monkeypatch.setattr(ss, "autocorrelation_1d", fake)
    x = np.arange(4.0)
    assert ss.autocorrelation_function_1d(x, 3, None).tolist() == [0.0, 0.5, 1.0, 1.5]
    assert calls == [(0, False), (1, False), (2, False), (3, False)]
    calls.clear()
    ss.autocorrelation_function_1d(np.zeros(0), 1, 1)      # no length test of its own
    assert calls == [(0, True), (1, True)]


def test_against_pandas_and_statsmodels(series):
    pd = pytest.importorskip("pandas")
    stattools = pytest.importorskip("statsmodels.tsa.stattools")
    x = series
    np.testing.assert_allclose(ss.rolling_mean_1d(x, 25), pd.Series(x).rolling(25).mean().to_numpy()[24:],
                               rtol=1e-9, atol=1e-9 * np.abs(x).max())
    np.testing.assert_allclose(ss.exponential_smoothing_1d(x, 0.2),
                               pd.Series(x).ewm(alpha=0.2, adjust=False).mean().to_numpy(), rtol=1e-12)
    np.testing.assert_allclose(ss.autocorrelation_function_1d(x, 20),
                               stattools.acf(x, nlags=20, adjusted=False, fft=False), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("call,want", [
    (lambda: ss.rolling_mean_1d(np.array([1.0, 2, 3, 4]), 2), [1.5, 2.5, 3.5]),
    (lambda: ss.rolling_mean_1d(np.array([1.0, np.nan, 1, 1, 1]), 2), [np.nan] * 4),
    (lambda: ss.rolling_mean_1d(np.array([1.0, np.inf, 1, 1]), 2), [np.inf, np.inf, np.nan]),
    (lambda: ss.rolling_mean_1d(np.array([1.0, 2, 3, 6]), 4), [3.0]),
    (lambda: ss.rolling_mean_1d(np.array([1.0, 2, 3, 6]), 2.9), [1.5, 2.5, 4.5]),   # __int__ truncates
    (lambda: ss.autocorrelation_1d(np.full(5, 7.0), 0), 1.0),
    (lambda: ss.autocorrelation_1d(np.array([np.nan, 1.0]), 0), 1.0),
    (lambda: ss.autocorrelation_1d(np.full(5, 7.0), 1), 0.0),
    (lambda: ss.autocorrelation_1d(np.array([1.0, 2, 3]), 3), 0.0),
    (lambda: ss.autocorrelation_1d(np.array([1.0, 2, 3]), 1), 0.0),
    (lambda: ss.autocorrelation_1d(np.array([1.0, 2, 3]), 1, False), 8 / 14),
    (lambda: ss.autocorrelation_1d(np.array([1.0, 2, 3]), 1, None), 8 / 14),
    (lambda: ss.autocorrelation_1d(np.array([1.0, 2, 3]), 1, []), 8 / 14),
    (lambda: ss.autocorrelation_1d(np.array([1.0, np.nan, 3]), 1), np.nan),
    (lambda: ss.autocorrelation_function_1d(np.array([4.0, 1.0]), 0), [1.0]),
    (lambda: ss.exponential_smoothing_1d(np.array([2.0, -1.0, 5.0]), 1), [2.0, -1.0, 5.0]),
    (lambda: ss.cusum_change_points_1d(np.array([0.0, 0, 10, 10]), 4, 0, 1), [2, 3]),
    (lambda: ss.cusum_change_points_1d(np.array([0.0, 0, 10, 10]), 4, 0, 2), [0, 1]),
    (lambda: ss.cusum_change_points_1d(np.array([0.0, 0, 10, 10]), 4, 0, 0), [0, 1, 2, 3]),
    (lambda: ss.cusum_change_points_1d(np.array([0.0, 0, 10, 10]), 10, 0, 0), []),   # equal is no alarm
    (lambda: ss.cusum_change_points_1d(np.array([0.0, 0, 10, 10]), 9.5, 0, 0), [1, 3]),
    (lambda: ss.cusum_change_points_1d(np.array([0.0, 0, 10, 10]), np.nan, 0, 0), []),
    (lambda: ss.cusum_change_points_1d(np.array([0.0, np.nan, 10, 10]), 1, 0, 0), []),
])
def test_stated_cases(call, want):
    got = call()
    if isinstance(want, list) and all(isinstance(v, int) for v in want) and not isinstance(got, np.ndarray):
        assert got == want and all(type(v) is int for v in got)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("call,exc,msg", [
    (lambda: ss.rolling_mean_1d(np.zeros(0), 0), ValueError, "x must be a non-empty 1D array"),
    (lambda: ss.rolling_mean_1d(np.zeros(3), 0), ValueError, "window must be at least 1"),
    (lambda: ss.rolling_mean_1d(np.zeros(3), 4), ValueError, "window cannot exceed the series length"),
    (lambda: ss.rolling_mean_1d(None, "2"), TypeError, "an integer is required"),
    (lambda: ss.rolling_mean_1d(np.zeros(3), 2**31), OverflowError, None),
    (lambda: ss.rolling_mean_1d(None, 2), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: ss.rolling_mean_1d([1.0, 2.0], 2), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: ss.rolling_mean_1d(np.zeros(3, np.float32), 2), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (lambda: ss.rolling_mean_1d(np.zeros((3, 1), np.float32), 2), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda: ss.autocorrelation_1d(np.zeros(0), -1), ValueError, "x must be a non-empty 1D array"),
    (lambda: ss.autocorrelation_1d(np.zeros(2), -1), ValueError, "lag must be non-negative"),
    (lambda: ss.autocorrelation_1d(None, 1.5, "x"), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: ss.autocorrelation_function_1d(np.zeros(0), -1), ValueError, "max_lag must be non-negative"),
    (lambda: ss.autocorrelation_function_1d(np.zeros(0), 2), ValueError, "x must be a non-empty 1D array"),
    (lambda: ss.autocorrelation_function_1d(np.zeros(2, np.int64), 2), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (lambda: ss.exponential_smoothing_1d(np.zeros(0), 7.0), ValueError, "x must be a non-empty 1D array"),
    (lambda: ss.exponential_smoothing_1d(np.zeros(2), 0.0), ValueError, "alpha must be in (0, 1]"),
    (lambda: ss.exponential_smoothing_1d(np.zeros(2), 1.5), ValueError, "alpha must be in (0, 1]"),
    (lambda: ss.exponential_smoothing_1d(np.zeros(2), np.nan), ValueError, "alpha must be in (0, 1]"),
    (lambda: ss.exponential_smoothing_1d(None, "a"), TypeError, None),   # the float conversion first
    (lambda: ss.cusum_change_points_1d(np.zeros(0), 0.0, 0.0, 1), ValueError, "x must be a non-empty 1D array"),
    (lambda: ss.cusum_change_points_1d(np.zeros(2), 0.0, 0.0, 1), ValueError, "threshold must be positive"),
    (lambda: ss.cusum_change_points_1d(np.zeros(2), -1.0, 0.0, 1), ValueError, "threshold must be positive"),
    (lambda: ss.cusum_change_points_1d(np.zeros(2), 1.0, 0.0), TypeError,
     "cusum_change_points_1d() takes exactly 4 positional arguments (3 given)"),
    (lambda: ss.rolling_mean_1d(np.zeros(2), 1, 1), TypeError,
     "rolling_mean_1d() takes exactly 2 positional arguments (3 given)"),
    (lambda: ss.autocorrelation_1d(np.zeros(2)), TypeError,
     "autocorrelation_1d() takes at least 2 positional arguments (1 given)"),
    (lambda: ss.autocorrelation_1d(np.zeros(2), 1, lagg=1), TypeError,
     "autocorrelation_1d() got an unexpected keyword argument 'lagg'"),
])
def test_errors_and_their_order(call, exc, msg):
    with pytest.raises(exc) as info:
        call()
    if msg is not None:
        assert str(info.value) == msg


def test_registration_and_metadata():
    names = ["rolling_mean_1d", "autocorrelation_1d", "autocorrelation_function_1d",
             "exponential_smoothing_1d", "cusum_change_points_1d"]
    assert [k for k in vars(ss) if k in names] == names
    for name in names:
        f = getattr(ss, name)
        assert f.__module__ == "zephalux.math_tools._sequence_stats" and f.__doc__ is None
    assert ss.autocorrelation_1d.__defaults__ == (True,)
    assert ss.autocorrelation_function_1d.__defaults__ == (True,)
    assert ss.rolling_mean_1d.__defaults__ is None
    assert ss.__doc__ and "\n" not in ss.__doc__.strip()
    assert ss.rolling_mean_1d(window=1, x=np.ones(2)).tolist() == [1.0, 1.0]
    assert ss.cusum_change_points_1d(x=np.zeros(3), threshold=1.0, drift=-1.0, direction_code=1) == [1]


def test_inputs_unchanged_and_results_new(series):
    x = series.copy()
    out = ss.exponential_smoothing_1d(x, 1.0)
    assert out is not x and not np.shares_memory(out, x)
    ss.autocorrelation_function_1d(x, 5)
    assert same(x, series)


def test_holds_the_interpreter_lock(series):
    x = np.tile(series, 2000)
    elapsed, share = lockout_share(lambda: ss.autocorrelation_function_1d(x, 1600))
    assert share > 0.5, (elapsed, share)
