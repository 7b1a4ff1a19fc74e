"""_gram_builders: RBF, Laplacian, chi-squared, additive chi-squared and
Hellinger Gram matrices."""
import re

import numpy as np
import pytest
from sklearn.metrics import pairwise as sk

import _gram_builders as gb
from lock_probe import back_to_back, lockout_share

# ---- oracles: the same per-entry operations, features summed in order -------


def ordered_sum(X, Y, term):
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
    S = np.zeros((len(X), len(Y)))
    with np.errstate(all="ignore"):
        for k in range(X.shape[1]):
            S = S + term(X[:, k, None], Y[None, :, k])
    return S


def floor(v):
    return np.where(1e-12 > v, 1e-12, v)  # NaN kept


def row_norms(A):
    return ordered_sum(A, np.zeros((1, A.shape[1])), lambda x, _: x * x)[:, 0]


def ref_rbf(X, Y, gamma, xn=None, yn=None):
    xn = row_norms(X) if xn is None else xn
    yn = row_norms(Y) if yn is None else yn
    dot = ordered_sum(X, Y, lambda x, y: x * y)
    with np.errstate(all="ignore"):
        s = (xn[:, None] + yn[None, :]) - (dot + dot)
        c = np.where(0.0 > s, 0.0, s)
        return np.exp(c * (-gamma))


def ref_laplacian(X, Y, gamma):
    with np.errstate(all="ignore"):
        return np.exp((-gamma) * ordered_sum(X, Y, lambda x, y: np.abs(x - y)))


def ref_chi2(X, Y, gamma):
    S = ordered_sum(X, Y, lambda x, y: ((x - y) * (x - y)) / floor(x + y))
    with np.errstate(all="ignore"):
        return np.exp(((-gamma) * 0.5) * S)


def ref_additive_chi2(X, Y):
    return ordered_sum(X, Y, lambda x, y: ((x + x) * y) / floor(x + y))


def ref_hellinger(X, Y):
    return ordered_sum(X, Y, lambda x, y: np.sqrt(x) * np.sqrt(y))


# exp may differ from NumPy's in the last bit; the sums are exact.
EXP_RTOL = 4e-16


def check(got, expected, exp_used):
    assert got.dtype == np.float64 and got.flags.c_contiguous
    assert got.shape == expected.shape
    if exp_used:
        np.testing.assert_allclose(got, expected, rtol=EXP_RTOL, atol=0)
    else:
        np.testing.assert_array_equal(got, expected)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.random((37, 13))
    Y = rng.random((29, 13))
    X[3, 4] = 0.0
    Y[5, 4] = 0.0  # a feature with x + y = 0: the floored denominator
    X[6, :] = Y[7, :]  # identical rows
    return X, Y


def test_rbf_kernel(data):
    X, Y = data
    got = gb.rbf_kernel(X, Y, 0.7)
    check(got, ref_rbf(X, Y, 0.7), True)
    np.testing.assert_allclose(got, sk.rbf_kernel(X, Y, gamma=0.7), rtol=1e-12)


def test_rbf_kernel_fast_uses_the_given_norms(data):
    X, Y = data
    xn, yn = row_norms(X), row_norms(Y)
    np.testing.assert_array_equal(gb.rbf_kernel_fast(X, Y, xn, yn, 0.7), gb.rbf_kernel(X, Y, 0.7))
    rng = np.random.default_rng(1)
    xw, yw = rng.random(len(X)) * 5, rng.random(len(Y)) * 5
    check(gb.rbf_kernel_fast(X, Y, xw, yw, 0.3), ref_rbf(X, Y, 0.3, xw, yw), True)
    # all-zero norms: s = -2 dot <= 0 for non-negative data, clamped, exp(0) = 1
    np.testing.assert_array_equal(gb.rbf_kernel_fast(X, Y, np.zeros(len(X)), np.zeros(len(Y)), 2.0), 1.0)


def test_laplacian_kernel(data):
    X, Y = data
    Xn, Yn = X - 0.5, Y - 0.3  # negative data is accepted
    got = gb.laplacian_kernel(Xn, Yn, 0.4)
    check(got, ref_laplacian(Xn, Yn, 0.4), True)
    np.testing.assert_allclose(got, sk.laplacian_kernel(Xn, Yn, gamma=0.4), rtol=1e-12)


def test_chi2_kernel(data):
    X, Y = data
    got = gb.chi2_kernel(X, Y, 0.9)
    check(got, ref_chi2(X, Y, 0.9), True)
    # scikit-learn's exponent carries no factor 0.5
    np.testing.assert_allclose(got, sk.chi2_kernel(X, Y, gamma=0.45), rtol=1e-12)


def test_additive_chi2_kernel(data):
    X, Y = data
    got = gb.additive_chi2_kernel(X, Y)
    check(got, ref_additive_chi2(X, Y), False)
    # scikit-learn's -sum (x-y)^2/(x+y) = 2 * sum 2xy/(x+y) - sum (x+y)
    totals = X.sum(axis=1)[:, None] + Y.sum(axis=1)[None, :]
    np.testing.assert_allclose(2 * got - totals, sk.additive_chi2_kernel(X, Y), rtol=1e-12, atol=1e-12)


def test_hellinger_kernel(data):
    X, Y = data
    got = gb.hellinger_kernel(X, Y)
    check(got, ref_hellinger(X, Y), False)
    np.testing.assert_allclose(got, np.sqrt(X) @ np.sqrt(Y).T, rtol=1e-12)


# ---- special values ---------------------------------------------------------


def test_identical_rows_and_zero_rows():
    X = np.array([[0.2, 0.0, 3.0], [0.0, 0.0, 0.0]])
    Y = np.array([[0.2, 0.0, 3.0], [0.0, 0.0, 0.0]])
    assert gb.laplacian_kernel(X, Y, 1.3)[0, 0] == 1.0
    assert gb.chi2_kernel(X, Y, 1.3)[0, 0] == 1.0
    assert gb.chi2_kernel(X, Y, 1.3)[1, 1] == 1.0  # 0 / 1e-12 terms
    assert gb.additive_chi2_kernel(X, Y)[1, 1] == 0.0
    assert gb.hellinger_kernel(X, Y)[1, 1] == 0.0
    np.testing.assert_allclose(gb.hellinger_kernel(X, Y)[0, 0], 3.2, rtol=1e-15)


def test_denominator_floor_below_1e_12():
    X = np.array([[4e-13, 1e-13]])
    Y = np.array([[4e-13, 0.0]])
    # 8e-13 and 1e-13 are both floored to 1e-12
    assert gb.additive_chi2_kernel(X, Y)[0, 0] == (8e-13 * 4e-13) / 1e-12 + 0.0
    S = 0.0 + (1e-13 * 1e-13) / 1e-12
    assert gb.chi2_kernel(X, Y, 2.0)[0, 0] == np.exp((-2.0 * 0.5) * S)


def test_nan_propagates_and_negative_zero_passes():
    X = np.array([[1.0, np.nan], [1.0, 2.0], [-0.0, 4.0]])
    Y = np.array([[1.0, 1.0], [2.0, 0.5]])
    for K in (gb.rbf_kernel(X, Y, 1.0), gb.laplacian_kernel(X, Y, 1.0), gb.chi2_kernel(X, Y, 1.0),
              gb.additive_chi2_kernel(X, Y), gb.hellinger_kernel(X, Y)):
        assert np.isnan(K[0]).all() and not np.isnan(K[1:]).any()
    check(gb.hellinger_kernel(X[1:], Y), ref_hellinger(X[1:], Y), False)
    check(gb.additive_chi2_kernel(X[1:], Y), ref_additive_chi2(X[1:], Y), False)


@pytest.mark.parametrize("fn", [gb.rbf_kernel, gb.laplacian_kernel, gb.chi2_kernel])
def test_gamma_zero_and_negative(fn):
    rng = np.random.default_rng(2)
    X, Y = rng.random((5, 3)), rng.random((4, 3))
    np.testing.assert_array_equal(fn(X, Y, 0.0), 1.0)
    assert (fn(X, Y, -0.5) >= 1.0).all()


def test_conversion_and_tiny_shapes():
    K = gb.rbf_kernel([[1, 2]], [[1, 2], [3, 4]], 1)  # integer lists, integer gamma
    assert K.dtype == np.float64 and K.shape == (1, 2) and K[0, 0] == 1.0
    assert gb.hellinger_kernel([[4]], [[9]]).tolist() == [[6.0]]
    assert gb.laplacian_kernel(np.float32([[1.0]]), [[3.0]], np.float32(0.5)).shape == (1, 1)


# ---- checks, in order --------------------------------------------------------

GAMMA_FUNCS = ["rbf_kernel", "laplacian_kernel", "chi2_kernel"]
ALL_FUNCS = GAMMA_FUNCS + ["rbf_kernel_fast", "additive_chi2_kernel", "hellinger_kernel"]
GOOD = np.ones((3, 2))


def call(name, X, Y, gamma=1.0, xn2=None, yn2=None):
    fn = getattr(gb, name)
    if name == "rbf_kernel_fast":
        xn2 = np.ones(np.shape(X)[0] if np.ndim(X) else 1) if xn2 is None else xn2
        yn2 = np.ones(np.shape(Y)[0] if np.ndim(Y) else 1) if yn2 is None else yn2
        return fn(X, Y, xn2, yn2, gamma)
    if name in GAMMA_FUNCS:
        return fn(X, Y, gamma)
    return fn(X, Y)


@pytest.mark.parametrize("name", GAMMA_FUNCS + ["rbf_kernel_fast"])
@pytest.mark.parametrize("gamma", [np.nan, np.inf, -np.inf])
def test_gamma_must_be_finite_before_arrays(name, gamma):
    with pytest.raises(ValueError, match=re.escape("gamma must be finite")):
        call(name, np.ones(3), None, gamma)


@pytest.mark.parametrize("name", ALL_FUNCS)
@pytest.mark.parametrize(
    "X, Y, message",
    [
        (np.ones(3), np.ones(3), "X must be a 2D array"),
        (None, GOOD, "X must be a 2D array"),
        (np.ones((2, 2, 2)), GOOD, "X must be a 2D array"),
        (np.ones((0, 3)), np.ones(3), "X must be non-empty"),
        (np.ones((3, 0)), GOOD, "X must be non-empty"),
        (GOOD, np.ones(2), "Y must be a 2D array"),
        (GOOD, np.ones((0, 2)), "Y must be non-empty"),
        (np.ones((2, 3)), np.ones((2, 4)), "X and Y must have the same number of features"),
        (-np.ones((2, 3)), np.ones((2, 4)), "X and Y must have the same number of features"),
    ],
)
def test_shape_checks(name, X, Y, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(name, X, Y)


@pytest.mark.parametrize("name", ["chi2_kernel", "additive_chi2_kernel", "hellinger_kernel"])
@pytest.mark.parametrize("where", ["X", "Y", "both"])
def test_non_negative_inputs(name, where):
    X, Y = np.ones((3, 2)), np.ones((4, 2))
    if where in ("X", "both"):
        X[2, 1] = -1e-300
    if where in ("Y", "both"):
        Y[0, 0] = -5.0
    with pytest.raises(ValueError, match=re.escape(name + " expects non-negative inputs")):
        call(name, X, Y)


@pytest.mark.parametrize(
    "xn2, yn2, message",
    [
        (np.ones((3, 1)), np.ones(4), "xn2 must match the number of samples"),
        (np.ones(4), np.ones(4), "xn2 must match the number of samples"),
        (None, np.ones(4), "xn2 must match the number of samples"),
        (np.float64(1.0), np.ones(4), "xn2 must match the number of samples"),
        (np.ones(3), np.ones(3), "yn2 must match the number of samples"),
        (np.ones(3), np.ones((1, 4)), "yn2 must match the number of samples"),
    ],
)
def test_rbf_kernel_fast_norm_lengths(xn2, yn2, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        gb.rbf_kernel_fast(np.ones((3, 2)), np.ones((4, 2)), xn2, yn2, 1.0)


def test_norm_lengths_checked_after_features():
    with pytest.raises(ValueError, match="same number of features"):
        gb.rbf_kernel_fast(np.ones((3, 2)), np.ones((4, 3)), None, None, 1.0)


@pytest.mark.parametrize("name", ALL_FUNCS)
def test_binding_refusals(name):
    fn = getattr(gb, name)
    with pytest.raises(TypeError):
        fn(X=GOOD, Y=GOOD)  # positional only
    with pytest.raises(TypeError):
        fn(GOOD)
    with pytest.raises(TypeError):
        call(name, "not numbers", GOOD)
    if name in GAMMA_FUNCS:
        with pytest.raises(TypeError):
            fn(GOOD, GOOD, "1.0")


# ---- threads -----------------------------------------------------------------


@pytest.mark.parametrize("name", ALL_FUNCS)
def test_threaded_rows_match_serial_rows_bitwise(name):
    # 1102 x 1003 entries pass the 2^20 threshold; 3-row calls run serially.
    rng = np.random.default_rng(4)
    X, Y = rng.random((1102, 7)), rng.random((1003, 7))
    X[5, 2] = np.nan
    xn2, yn2 = row_norms(X), row_norms(Y)
    full = call(name, X, Y, 0.3, xn2, yn2)
    for b in range(0, len(X), 3):
        part = call(name, X[b:b + 3], Y, 0.3, xn2[b:b + 3], yn2)
        np.testing.assert_array_equal(full[b:b + 3], part)


def test_module_registration():
    assert gb.__doc__.strip() and "\n" not in gb.__doc__.strip()
    public = [name for name in dir(gb) if not name.startswith("__")]
    assert sorted(public) == sorted(ALL_FUNCS)


# ---- the interpreter lock ----------------------------------------------------


@pytest.fixture(scope="module")
def gram_inputs():
    # 3000 x 300 entries of 64 features: below the thread threshold, so the
    # entries are computed on the calling thread and only the lock decides
    # whether another thread runs meanwhile. Their sums far outweigh the work
    # done with the lock held, the non-negativity scans of the 3300 rows of X
    # and Y included.
    rng = np.random.default_rng(5)
    X, Y = rng.random((3000, 64)), rng.random((300, 64))
    return X, Y, row_norms(X), row_norms(Y)


@pytest.mark.parametrize("name,times", [
    pytest.param("rbf_kernel", 24, id="rbf_kernel"),  # its row norms too, without the lock
    pytest.param("rbf_kernel_fast", 28, id="rbf_kernel_fast"),
    pytest.param("laplacian_kernel", 28, id="laplacian_kernel"),
    pytest.param("chi2_kernel", 6, id="chi2_kernel"),
    pytest.param("additive_chi2_kernel", 6, id="additive_chi2_kernel"),
    pytest.param("hellinger_kernel", 56, id="hellinger_kernel"),
])
def test_entries_computed_without_the_interpreter_lock(gram_inputs, name, times):
    X, Y, xn2, yn2 = gram_inputs
    args = {
        "rbf_kernel_fast": (X, Y, xn2, yn2, 0.5),
        "additive_chi2_kernel": (X, Y),
        "hellinger_kernel": (X, Y),
    }.get(name, (X, Y, 0.5))
    elapsed, share = lockout_share(back_to_back(getattr(gb, name), args, times))
    assert share < 0.5, (elapsed, share)
