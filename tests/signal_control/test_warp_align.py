"""_warp_align: banded dynamic time warping, against a plain Python dynamic
programme that takes one min and one add per cell in the stated order."""
import math
import re

import numpy as np
import pytest

import _warp_align as wa
from lock_probe import back_to_back, lockout_share

INF = math.inf


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def reference(x, y, window):
    """(path, distance, cells) by the recurrence and backtrack as stated."""
    n, m = len(x), len(y)
    r = max(window, abs(m - n))
    D = [[INF] * (m + 1) for _ in range(n + 1)]
    D[0][0] = 0.0
    for i in range(1, n + 1):
        for j in range(max(i - r, 1), min(i + r, m) + 1):
            left, diag, up = D[i][j - 1], D[i - 1][j - 1], D[i - 1][j]
            w = left if left <= diag else diag
            D[i][j] = (w if w < up else up) + abs(float(x[i - 1]) - float(y[j - 1]))
    path, i, j = [], n, m
    while i > 0 and j > 0:
        path.append((i - 1, j - 1))
        up, left, diag = D[i - 1][j], D[i][j - 1], D[i - 1][j - 1]
        if up <= left and up <= diag:
            i -= 1
        elif left <= up and left <= diag:
            j -= 1
        else:
            i, j = i - 1, j - 1
    return path[::-1], D[n][m]


@pytest.mark.parametrize("n,m", [(1, 1), (1, 7), (7, 1), (5, 5), (9, 4), (4, 9), (13, 13), (23, 17)])
@pytest.mark.parametrize("window", [0, 1, 2, 3, 5, 40, 2**63 - 1])
def test_path_and_distance_equal_the_reference(n, m, window):
    rng = np.random.default_rng(n * 100 + m + window % 1000)
    # Small integers make many equal costs, so the tie rules show.
    x = rng.integers(-2, 3, n).astype(np.float64)
    y = rng.integers(-2, 3, m).astype(np.float64)
    want_path, want_d = reference(x, y, window)
    path, d = wa.dtw_path(x, y, window)
    assert path.dtype == np.int32 and path.shape == (len(want_path), 2)
    assert [tuple(p) for p in path.tolist()] == want_path
    assert d == want_d and type(d) is float
    assert wa.dtw_distance(x, y, window) == want_d


@pytest.mark.parametrize("seed", range(4))
def test_random_series_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    n, m = rng.integers(1, 60, 2)
    x, y = rng.standard_normal(n) * 10 ** rng.uniform(-3, 3, n), rng.standard_normal(m)
    for window in (0, 4, 17, 100):
        want_path, want_d = reference(x, y, window)
        path, d = wa.dtw_path(x, y, window)
        assert [tuple(p) for p in path.tolist()] == want_path
        assert d == want_d == wa.dtw_distance(x, y, window)


@pytest.mark.parametrize("x,y,window,path,distance", [
    ([3.0], [1.5], 0, [(0, 0)], 1.5),
    ([0.0, 0.0], [0.0, 0.0], 1, [(0, 0), (0, 1), (1, 1)], 0.0),   # up wins the three-way tie
    ([0.0, 0.0], [0.0, 0.0], 0, [(0, 0), (1, 1)], 0.0),
    ([0.0, 1.0], [0.0, 0.0, 1.0], 5, [(0, 0), (0, 1), (1, 2)], 0.0),
    ([1.0, 2.0, 3.0], [1.0, 5.0, 3.0], 0, [(0, 0), (1, 1), (2, 2)], 3.0),
])
def test_small_cases(x, y, window, path, distance):
    got_path, got_d = wa.dtw_path(x, y, window)
    assert [tuple(p) for p in got_path.tolist()] == path
    assert got_d == distance == wa.dtw_distance(x, y, window)


def test_path_shape_and_steps():
    rng = np.random.default_rng(5)
    x, y = rng.standard_normal(300), rng.standard_normal(211)
    path, _ = wa.dtw_path(x, y, 20)
    assert path[0].tolist() == [0, 0] and path[-1].tolist() == [299, 210]
    steps = np.diff(path, axis=0)
    assert {tuple(s) for s in steps.tolist()} <= {(1, 0), (0, 1), (1, 1)}
    assert max(300, 211) <= len(path) <= 300 + 211 - 1


def test_window_beyond_both_lengths_is_unconstrained():
    rng = np.random.default_rng(6)
    x, y = rng.standard_normal(40), rng.standard_normal(31)
    for window in (40, 10**6, 2**62, 2**63 - 1):
        assert wa.dtw_distance(x, y, window) == reference(x, y, 10**9)[1]
        assert wa.dtw_path(x, y, window)[1] == reference(x, y, 10**9)[1]


def test_keywords_conversion_and_registration():
    assert wa.__doc__ and "\n" not in wa.__doc__.strip()
    assert wa.dtw_path(y=[1.0, 2.0], window=0, x=[1.0, 2.0])[1] == 0.0
    assert wa.dtw_distance(x=np.array([1, 2], dtype=np.int32), y=[[1.0, 2.0]][0], window=np.int64(0)) == 0.0
    with pytest.raises(TypeError):
        wa.dtw_distance([1.0], [1.0], 1.0)       # a float is no integer
    with pytest.raises(TypeError):
        wa.dtw_path([1.0], [1.0])
    with pytest.raises(TypeError):
        wa.dtw_path([1.0], [1.0], 0, 1)
    with pytest.raises(TypeError):
        wa.dtw_path(["a"], [1.0], 0)             # not convertible to float64


@pytest.mark.parametrize("func", [wa.dtw_path, wa.dtw_distance])
@pytest.mark.parametrize("x,y,window,exc,msg", [
    ([[1.0]], [1.0], -1, ValueError, "x must be a 1D array"),
    ([], [1.0], -1, ValueError, "x must be non-empty"),
    ([np.nan], [], -1, ValueError, "x must contain only finite values"),
    ([1.0, np.inf], [1.0], 0, ValueError, "x must contain only finite values"),
    ([1.0], 2.0, -1, ValueError, "y must be a 1D array"),
    ([1.0], [], -1, ValueError, "y must be non-empty"),
    ([1.0], [0.0, np.nan], -1, ValueError, "y must contain only finite values"),
    ([1.0], [1.0], -1, ValueError, "window must be non-negative"),
    ([1.0], [1.0], -(2**63), ValueError, "window must be non-negative"),
])
def test_errors_in_order(func, x, y, window, exc, msg):
    with raises(exc, msg):
        func(x, y, window)


def test_views_are_read_as_values():
    rng = np.random.default_rng(7)
    base = rng.standard_normal(200)
    x, y = base[::3], base[::-2]
    ro = y.copy()
    ro.flags.writeable = False
    want = wa.dtw_path(x.copy(), y.copy(), 9)
    for xx, yy in ((x, y), (x, ro)):
        got = wa.dtw_path(xx, yy, 9)
        assert np.array_equal(got[0], want[0]) and got[1] == want[1]
        assert wa.dtw_distance(xx, yy, 9) == want[1]


@pytest.mark.no_sanitizer
def test_an_impossible_band_is_memory_error():
    x = np.zeros(300_000)
    with pytest.raises(MemoryError):
        wa.dtw_path(x, x, 300_000)    # 9e10 cells


# The distance keeps two rows of the band, the path the whole band and its
# walk back: calls back to back for some 250 ms each.
@pytest.mark.parametrize("func, times", [(wa.dtw_path, 2), (wa.dtw_distance, 7)],
                         ids=["dtw_path", "dtw_distance"])
def test_fill_releases_the_interpreter_lock(func, times):
    rng = np.random.default_rng(8)
    x, y = rng.standard_normal(5000), rng.standard_normal(5000)
    elapsed, share = lockout_share(back_to_back(func, (x, y, 5000), times))
    assert share < 0.5, (elapsed, share)
