"""_pair_gaps: dense pairwise distance matrices."""
import ctypes
import ctypes.util
import re

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import _pair_gaps as pg
from lock_probe import back_to_back, lockout_share

# The C library's pow, called directly: Python's math.pow raises on overflow
# where the C function returns inf.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
c_pow = _libm.pow

NAN = float("nan")
INF = float("inf")

# function name -> (extra positional arguments, cdist metric and keywords)
FUNCTIONS = {
    "pairwise_squared_euclidean": ((), ("sqeuclidean", {})),
    "pairwise_distances": ((), ("euclidean", {})),
    "pairwise_manhattan_distances": ((), ("cityblock", {})),
    "pairwise_chebyshev": ((), ("chebyshev", {})),
    "pairwise_minkowski": ((3.0,), ("minkowski", {"p": 3.0})),
    "pairwise_canberra": ((), ("canberra", {})),
    "pairwise_bray_curtis": ((), ("braycurtis", {})),
}


def call(name, X, Y):
    extra, _ = FUNCTIONS[name]
    return getattr(pg, name)(X, Y, *extra)


def folded(X, Y, term):
    """Every pair's sum over features in increasing order from +0.0, vectorised
    over the pairs: element-wise NumPy arithmetic rounds each operation on its
    own, so this is the exact ordered fold."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
    acc = np.zeros((X.shape[0], Y.shape[0]))
    for k in range(X.shape[1]):
        acc = acc + term(X[:, k][:, None], Y[:, k][None, :])
    return acc


def floor_keep_nan(v):
    """1e-12 if 1e-12 > v else v (NaN stays NaN)."""
    return np.where(1e-12 > v, 1e-12, v)


def exact_oracle(name, X, Y):
    with np.errstate(all="ignore"):
        if name == "pairwise_squared_euclidean":
            return folded(X, Y, lambda x, y: (x - y) * (x - y))
        if name == "pairwise_distances":
            s = folded(X, Y, lambda x, y: (x - y) * (x - y))
            return np.sqrt(np.where(0.0 > s, 0.0, s))
        if name == "pairwise_manhattan_distances":
            return folded(X, Y, lambda x, y: np.abs(x - y))
        if name == "pairwise_chebyshev":
            X = np.asarray(X, dtype=np.float64)
            Y = np.asarray(Y, dtype=np.float64)
            m = np.zeros((X.shape[0], Y.shape[0]))
            for k in range(X.shape[1]):
                a = np.abs(X[:, k][:, None] - Y[:, k][None, :])
                m = np.where(a > m, a, m)
            return m
        if name == "pairwise_canberra":
            return folded(X, Y, lambda x, y: np.abs(x - y) / floor_keep_nan(np.abs(x) + np.abs(y)))
        if name == "pairwise_bray_curtis":
            num = folded(X, Y, lambda x, y: np.abs(x - y))
            den = folded(X, Y, lambda x, y: np.abs(x + y))
            return num / floor_keep_nan(den)
    raise KeyError(name)


def minkowski_oracle(X, Y, p):
    """The math library's pow for every term and for the root."""
    out = np.empty((len(X), len(Y)))
    for i, x in enumerate(X.tolist()):
        for j, y in enumerate(Y.tolist()):
            s = 0.0
            for a, b in zip(x, y):
                s += c_pow(abs(a - b), p)
            out[i, j] = c_pow(s, 1.0 / p)
    return out


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((37, 11))
    Y = rng.standard_normal((29, 11))
    # Exact zeros, signed zeros and opposite values exercise the floors.
    X[0, :3] = 0.0
    Y[0, :3] = -0.0
    Y[1] = -X[1]
    return X, Y


# ---- registration and argument handling ---------------------------------------

def test_module_registers_seven_positional_only_functions():
    assert pg.__doc__ == "Accelerated pairwise distance functions."
    registered = [k for k in vars(pg) if not k.startswith("__")]
    assert registered == list(FUNCTIONS)
    X = np.ones((2, 2))
    for name in FUNCTIONS:
        with pytest.raises(TypeError):
            getattr(pg, name)(X=X, Y=X)


@pytest.mark.parametrize("bad", [object(), "abc", [[1.0], [1.0, 2.0]]], ids=["object", "str", "ragged"])
def test_non_convertible_argument_is_a_binding_type_error(bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pg.pairwise_distances(bad, np.ones((2, 2)))


def test_none_converts_to_a_zero_dimensional_array():
    with pytest.raises(ValueError, match=re.escape("X must be a 2D array")):
        pg.pairwise_distances(None, np.ones((2, 2)))


def test_minkowski_p_must_be_a_number():
    X = np.ones((2, 2))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pg.pairwise_minkowski(X, X, "2")
    # A Python int goes through the float conversion.
    np.testing.assert_array_equal(pg.pairwise_minkowski(X, X, 2), np.zeros((2, 2)))


@pytest.mark.parametrize("name", list(FUNCTIONS))
@pytest.mark.parametrize(
    "X, Y, message",
    [
        (np.ones(3), np.ones((2, 3)), "X must be a 2D array"),
        (np.float64(1.0), np.ones((2, 3)), "X must be a 2D array"),
        (np.ones((2, 2, 2)), np.ones((2, 3)), "X must be a 2D array"),
        (np.ones((0, 3)), np.ones((2, 3)), "X must be non-empty"),
        (np.ones((3, 0)), np.ones((2, 3)), "X must be non-empty"),
        # X is checked completely before Y is looked at.
        (np.ones((0, 3)), np.ones(3), "X must be non-empty"),
        (np.ones((2, 3)), np.ones(3), "Y must be a 2D array"),
        (np.ones((2, 3)), np.ones((0, 3)), "Y must be non-empty"),
        (np.ones((2, 3)), np.ones((2, 0)), "Y must be non-empty"),
        (np.ones((2, 3)), np.ones((2, 4)), "X and Y must have the same number of features"),
        (np.ones((2, 3)), np.ones((5, 2)), "X and Y must have the same number of features"),
    ],
)
def test_shape_checks_in_order(name, X, Y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(name, X, Y)


@pytest.mark.parametrize("p", [0.0, -0.0, -1.0, NAN, INF, -INF])
def test_minkowski_p_checked_before_the_arrays(p):
    with pytest.raises(ValueError, match=re.escape("p must be positive and finite")):
        pg.pairwise_minkowski(np.ones(3), np.ones(3), p)
    with pytest.raises(ValueError, match=re.escape("p must be positive and finite")):
        pg.pairwise_minkowski(np.ones((2, 3)), np.ones((2, 3)), p)


def test_inputs_are_converted_to_float64():
    Xf = np.array([[0.5, -1.25], [2.0, 3.0]])
    Yf = np.array([[1.0, 2.0], [-3.0, 0.0], [4.0, 4.0]])
    expected = pg.pairwise_squared_euclidean(Xf, Yf)
    assert expected.dtype == np.float64 and expected.shape == (2, 3)
    cases = [
        (Xf.tolist(), Yf.tolist()),
        (Xf.astype(np.float32), Yf.astype(np.float32)),
        ((Xf * 4).astype(np.int64), (Yf * 4).astype(np.int32)),
    ]
    for X, Y in cases:
        got = pg.pairwise_squared_euclidean(X, Y)
        np.testing.assert_array_equal(got, exact_oracle("pairwise_squared_euclidean",
                                                        np.asarray(X, float), np.asarray(Y, float)))
    np.testing.assert_array_equal(pg.pairwise_squared_euclidean(Xf.tolist(), Yf.tolist()), expected)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_non_contiguous_views_match_contiguous_copies(name, data):
    X, Y = data
    Xv = np.asfortranarray(X)[::2]
    Yv = Y.T.copy().T[1::3]
    np.testing.assert_array_equal(call(name, Xv, Yv), call(name, np.ascontiguousarray(Xv),
                                                           np.ascontiguousarray(Yv)))


def test_caller_arrays_are_not_written(data):
    X, Y = data
    Xc, Yc = X.copy(), Y.copy()
    for name in FUNCTIONS:
        call(name, X, Y)
    np.testing.assert_array_equal(X, Xc)
    np.testing.assert_array_equal(Y, Yc)


# ---- values ------------------------------------------------------------------

@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_against_cdist(name, data):
    X, Y = data
    Y = np.delete(Y, 1, axis=0)  # cdist has no floor for the x = -y row
    _, (metric, kwargs) = FUNCTIONS[name]
    got = call(name, X, Y)
    assert got.shape == (len(X), len(Y)) and got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_allclose(got, cdist(X, Y, metric, **kwargs), rtol=1e-13, atol=0)


@pytest.mark.parametrize("name", [n for n in FUNCTIONS if n != "pairwise_minkowski"])
@pytest.mark.parametrize("d", [1, 3, 8, 9, 64])
def test_exact_ordered_sums(name, d):
    rng = np.random.default_rng(d)
    X = rng.standard_normal((13, d)) * 10.0 ** rng.integers(-3, 4, size=(13, d))
    Y = rng.standard_normal((17, d)) * 10.0 ** rng.integers(-3, 4, size=(17, d))
    np.testing.assert_array_equal(call(name, X, Y), exact_oracle(name, X, Y))


@pytest.mark.parametrize("p", [0.5, 1.0, 2.0, 3.0, 7.25])
def test_minkowski_uses_pow_for_terms_and_root(p):
    rng = np.random.default_rng(3)
    X = rng.standard_normal((6, 5))
    Y = rng.standard_normal((7, 5))
    np.testing.assert_array_equal(pg.pairwise_minkowski(X, Y, p), minkowski_oracle(X, Y, p))


def test_hostile_values_follow_the_ordered_arithmetic():
    rng = np.random.default_rng(11)
    pool = np.array([NAN, INF, -INF, 0.0, -0.0, 1e-300, 1e300, 1.0, -1.0, 2.5])
    X = rng.choice(pool, size=(19, 6))
    Y = rng.choice(pool, size=(23, 6))
    for name in FUNCTIONS:
        got = call(name, X, Y)
        want = (minkowski_oracle(X, Y, 3.0) if name == "pairwise_minkowski"
                else exact_oracle(name, X, Y))
        np.testing.assert_array_equal(got, want, err_msg=name)


@pytest.mark.parametrize(
    "name, X, Y, expected",
    [
        ("pairwise_chebyshev", [[NAN, 1.0]], [[0.0, 3.0]], 2.0),
        ("pairwise_chebyshev", [[NAN]], [[0.0]], 0.0),
        ("pairwise_chebyshev", [[INF, 0.0]], [[0.0, 5.0]], INF),
        ("pairwise_distances", [[NAN, 1.0]], [[0.0, 3.0]], NAN),
        ("pairwise_distances", [[INF, 1.0]], [[0.0, 3.0]], INF),
        ("pairwise_distances", [[INF]], [[INF]], NAN),
        ("pairwise_squared_euclidean", [[1.0, 2.0]], [[4.0, 6.0]], 25.0),
        ("pairwise_distances", [[1.0, 2.0]], [[4.0, 6.0]], 5.0),
        ("pairwise_canberra", [[0.0, 1.0]], [[0.0, 3.0]], 0.5),
        ("pairwise_canberra", [[NAN]], [[1.0]], NAN),
        ("pairwise_canberra", [[INF]], [[0.0]], NAN),
        ("pairwise_bray_curtis", [[1.0]], [[-1.0]], 2.0e12),
        ("pairwise_bray_curtis", [[INF]], [[-INF]], NAN),
        ("pairwise_bray_curtis", [[0.0, 0.0]], [[0.0, 0.0]], 0.0),
        ("pairwise_manhattan_distances", [[1.0, -2.0]], [[4.0, 2.0]], 7.0),
    ],
)
def test_edge_results(name, X, Y, expected):
    got = call(name, np.array(X), np.array(Y))
    assert got.shape == (1, 1)
    np.testing.assert_array_equal(got, [[expected]])


# ---- threads -----------------------------------------------------------------

@pytest.mark.parametrize("name", list(FUNCTIONS))
@pytest.mark.parametrize("ny", [1024, 1023])
def test_threaded_and_serial_rows_are_bit_identical(name, ny):
    rng = np.random.default_rng(ny)
    d = 5
    X = rng.standard_normal((1024, d))
    Y = rng.standard_normal((ny, d))
    X[::97, 0] = NAN
    Y[::89, 1] = 0.0
    whole = call(name, X, Y)  # 1024 x 1024 runs on threads, 1024 x 1023 serially
    # Blocks of three rows always run on the calling thread.
    pieces = np.vstack([call(name, X[i:i + 3], Y) for i in range(0, len(X), 3)])
    np.testing.assert_array_equal(whole, pieces)


# Rows of 256 features, (n_X, n_Y) blocks below the threading threshold so
# that each call fills its matrix on the calling thread, and enough calls back
# to back for some 250 ms (pow makes Minkowski entries far slower than the
# rest): name -> (n_X, n_Y, calls).
LOCK_X = np.random.default_rng(5).standard_normal((1000, 256))
LOCK_ROWS = {
    "pairwise_squared_euclidean": (1000, 250, 60),
    "pairwise_distances": (1000, 250, 60),
    "pairwise_manhattan_distances": (1000, 250, 60),
    "pairwise_chebyshev": (1000, 250, 60),
    "pairwise_minkowski": (300, 250, 1),
    "pairwise_canberra": (1000, 250, 6),
    "pairwise_bray_curtis": (1000, 250, 31),
}


@pytest.mark.parametrize("name", LOCK_ROWS)
def test_interpreter_lock_released_during_the_computation(name):
    n_x, n_y, times = LOCK_ROWS[name]
    extra, _ = FUNCTIONS[name]
    args = (LOCK_X[:n_x], LOCK_X[:n_y], *extra)
    elapsed, share = lockout_share(back_to_back(getattr(pg, name), args, times))
    assert share < 0.5, (elapsed, share)
