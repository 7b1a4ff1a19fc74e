"""zephalux.utils._similarity_scores: kernel matrices between row sets,
against scikit-learn and the literal NumPy expressions."""
import math
import re

import numpy as np
import pytest
from sklearn.metrics import pairwise as skp

from zephalux.utils import _similarity_scores as ss


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    return rng.standard_normal((13, 6)), rng.standard_normal((9, 6))


def test_against_scikit_learn(data):
    X, Y = data
    np.testing.assert_array_equal(ss.linear_kernel(X, Y), X @ Y.T)
    np.testing.assert_allclose(ss.linear_kernel(X, Y), skp.linear_kernel(X, Y), rtol=1e-12)
    np.testing.assert_allclose(ss.cosine_kernel(X, Y), skp.cosine_similarity(X, Y), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(ss.poly_kernel(X, Y, 0.3, 1.5, 3),
                               skp.polynomial_kernel(X, Y, degree=3, gamma=0.3, coef0=1.5), rtol=1e-12)
    np.testing.assert_allclose(ss.sigmoid_kernel(X, Y, 0.3, -0.5),
                               skp.sigmoid_kernel(X, Y, gamma=0.3, coef0=-0.5), rtol=1e-12)


@pytest.mark.parametrize("degree", [-3, -1, 0, 1, 2, 3, 4])
def test_poly_and_sigmoid_equal_the_literal_expressions(degree):
    rng = np.random.default_rng(degree + 10)
    X = rng.choice([0.0, 1.5, -2.0, np.inf, np.nan, 1e200], size=(5, 3))
    Y = rng.standard_normal((4, 3))
    with np.errstate(all="ignore"):
        K = np.asarray(X, dtype=np.float64) @ np.asarray(Y, dtype=np.float64).T
        np.testing.assert_array_equal(ss.poly_kernel(X, Y, 0.7, 0.25, degree), ((0.7 * K) + 0.25) ** degree)
        np.testing.assert_array_equal(ss.sigmoid_kernel(X, Y, 0.7, 0.25), np.tanh((0.7 * K) + 0.25))


def test_cosine_kernel_ordered_sums_and_edges():
    rng = np.random.default_rng(1)
    X = rng.standard_normal((11, 5))
    Y = rng.standard_normal((7, 5))
    X[2] = 0.0
    Y[3, 1] = np.nan
    got = ss.cosine_kernel(X, Y)
    for i in range(len(X)):
        for j in range(len(Y)):
            dot = xx = yy = 0.0
            for k in range(5):
                x, y = float(X[i, k]), float(Y[j, k])
                dot += x * y
                xx += x * x
                yy += y * y
            denom = math.pow(xx, 0.5) * math.pow(yy, 0.5) if not math.isnan(yy) else math.nan
            expect = dot / (denom if denom > 1e-12 else 1e-12)
            assert got[i, j] == expect or (math.isnan(got[i, j]) and math.isnan(expect))
    assert (np.delete(got[2], 3) == 0.0).all()
    assert np.isnan(got[:, 3]).all()


def test_empty_and_zero_features():
    for fn, args in [(ss.linear_kernel, ()), (ss.cosine_kernel, ()), (ss.poly_kernel, (1.0, 2.0, 3)),
                     (ss.sigmoid_kernel, (1.0, 0.5))]:
        assert fn(np.zeros((0, 3)), np.zeros((4, 3)), *args).shape == (0, 4)
        assert fn(np.zeros((4, 3)), np.zeros((0, 3)), *args).shape == (4, 0)
    X, Y = np.zeros((2, 0)), np.zeros((3, 0))
    np.testing.assert_array_equal(ss.linear_kernel(X, Y), np.zeros((2, 3)))
    np.testing.assert_array_equal(ss.cosine_kernel(X, Y), np.zeros((2, 3)))
    np.testing.assert_array_equal(ss.poly_kernel(X, Y, 1.0, 2.0, 3), np.full((2, 3), 8.0))
    np.testing.assert_array_equal(ss.sigmoid_kernel(X, Y, 1.0, 0.5), np.full((2, 3), np.tanh(0.5)))


def test_array_likes_are_converted():
    X = [[1, 2], [3, 4]]
    np.testing.assert_array_equal(ss.linear_kernel(X, X), np.array([[5.0, 11.0], [11.0, 25.0]]))
    assert ss.cosine_kernel(np.array(X, dtype=np.int64), X).dtype == np.float64
    assert ss.poly_kernel(X, X, 1.0, 0.0, 2.7)[0, 0] == 25.0     # degree 2.7 used as 2


@pytest.mark.parametrize("fn, args, exc, msg", [
    (ss.linear_kernel, ([1.0, 2.0], [[1.0, 2.0]]), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (ss.cosine_kernel, ([[1.0, 2.0]], np.ones((1, 1, 2))), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (ss.cosine_kernel, (None, [[1.0]]), ValueError, "Buffer has wrong number of dimensions (expected 2, got 0)"),
    (ss.poly_kernel, (np.ones((2, 2)), [1.0, 2.0], 1.0, 0.0, 2), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (ss.poly_kernel, ([1.0, 2.0], [1.0, 2.0], 1.0, 0.0, 2), TypeError,
     "Cannot convert numpy.float64 to numpy.ndarray"),
    (ss.sigmoid_kernel, ([1.0, 2.0], [1.0, 2.0], 1.0, 0.0), TypeError,
     "Cannot convert numpy.float64 to numpy.ndarray"),
    (ss.cosine_kernel, (np.ones((2, 3)), np.ones((2, 4))), ValueError,
     "X and Y must have the same number of features"),
    (ss.cosine_kernel, (np.ones((2, 3)), np.ones((2, 2))), ValueError,
     "X and Y must have the same number of features"),
])
def test_refusals(fn, args, exc, msg):
    with raises(exc, msg):
        fn(*args)


def test_numpy_errors_pass_through():
    with pytest.raises(ValueError, match="matmul"):
        ss.linear_kernel(np.ones((2, 3)), np.ones((2, 4)))
    with pytest.raises(ValueError, match="matmul"):
        ss.poly_kernel(np.ones((2, 3)), np.ones((2, 4)), 1.0, 0.0, 2)
    with pytest.raises(ValueError, match="could not convert string to float"):
        ss.cosine_kernel([["a"]], [[1.0]])
