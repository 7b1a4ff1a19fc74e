"""zephalux.accel._pair_gap_tables: pairwise distance matrices over exact
float64 buffers, against SciPy's cdist and feature-ordered NumPy references."""
import math
import re

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from zephalux.accel import _pair_gap_tables as pgt


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((23, 7))
    Y = rng.standard_normal((17, 7))
    X[3, :2] = 0.0
    Y[5, 4:] = 0.0
    return X, Y


def ordered_sum(terms):
    """Adds terms[..., k] for k = 0, 1, ... one at a time from +0.0."""
    acc = np.zeros(terms.shape[:-1])
    for k in range(terms.shape[-1]):
        acc = acc + terms[..., k]
    return acc


def pair_terms(X, Y, f):
    return f(X[:, None, :], Y[None, :, :])


# The C library's pow (NumPy's power ufunc may use its own SIMD routine).
def power_half(v):
    with np.errstate(invalid="ignore"):
        return np.array([math.pow(x, 0.5) if not (x < 0) else math.nan for x in np.ravel(v)]).reshape(np.shape(v))


def floor(v):
    return np.where(v > 1e-12, v, 1e-12)


def reference(name, X, Y):
    d = X.shape[1]
    if name == "pairwise_squared_euclidean":
        return ordered_sum(pair_terms(X, Y, lambda x, y: (x - y) * (x - y)))
    if name == "pairwise_distances":
        return power_half(reference("pairwise_squared_euclidean", X, Y))
    if name == "pairwise_manhattan_distances":
        return ordered_sum(pair_terms(X, Y, lambda x, y: np.abs(x - y)))
    if name == "pairwise_cosine_distances":
        xn = power_half(ordered_sum(X * X))
        yn = power_half(ordered_sum(Y * Y))
        dot = ordered_sum(pair_terms(X, Y, lambda x, y: x * y))
        return 1.0 - dot / floor(yn[None, :] * xn[:, None])
    if name == "pairwise_hamming_distances":
        with np.errstate(invalid="ignore", divide="ignore"):
            return ordered_sum(pair_terms(X, Y, lambda x, y: (x != y).astype(float))) / float(d)
    if name == "pairwise_jaccard_distances":
        inter = ordered_sum(pair_terms(X, Y, lambda x, y: ((x != 0) & (y != 0)).astype(float)))
        uni = ordered_sum(pair_terms(X, Y, lambda x, y: ((x != 0) | (y != 0)).astype(float)))
        return (uni - inter) / floor(uni)
    raise AssertionError(name)


NAMES = ["pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances",
         "pairwise_cosine_distances", "pairwise_hamming_distances", "pairwise_jaccard_distances"]
SCIPY = {"pairwise_squared_euclidean": "sqeuclidean", "pairwise_distances": "euclidean",
         "pairwise_manhattan_distances": "cityblock", "pairwise_cosine_distances": "cosine",
         "pairwise_hamming_distances": "hamming", "pairwise_jaccard_distances": "jaccard"}


@pytest.mark.parametrize("name", NAMES)
def test_matches_ordered_reference_exactly_and_cdist(name, data):
    X, Y = data
    if name in ("pairwise_hamming_distances", "pairwise_jaccard_distances"):
        X, Y = np.round(X), np.round(Y)     # repeated values and zeros
    got = getattr(pgt, name)(X, Y)
    assert got.dtype == np.float64 and got.shape == (len(X), len(Y)) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, reference(name, X, Y))
    np.testing.assert_allclose(got, cdist(X, Y, SCIPY[name]), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", NAMES)
def test_special_values_follow_the_ordered_arithmetic(name):
    vals = np.array([0.0, -0.0, 1.0, -2.5, np.nan, np.inf, -np.inf, 1e-300, 1e300])
    rng = np.random.default_rng(1)
    X = rng.choice(vals, size=(9, 5))
    Y = rng.choice(vals, size=(11, 5))
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(getattr(pgt, name)(X, Y), reference(name, X, Y))


def test_mahalanobis_against_cdist_and_identity(data):
    X, Y = data
    rng = np.random.default_rng(2)
    A = rng.standard_normal((40, 7))
    VI = np.linalg.inv(np.cov(A.T))
    np.testing.assert_allclose(pgt.pairwise_mahalanobis_distances(X, Y, VI),
                               cdist(X, Y, "mahalanobis", VI=VI), rtol=1e-12)
    # the identity gives this module's Euclidean distances exactly
    np.testing.assert_array_equal(pgt.pairwise_mahalanobis_distances(X, Y, np.eye(7)),
                                  pgt.pairwise_distances(X, Y))


def test_mahalanobis_special_values():
    assert np.isnan(pgt.pairwise_mahalanobis_distances(np.array([[1.0]]), np.array([[0.0]]), np.array([[-1.0]])))
    X = np.array([[np.inf, 0.0]])
    Y = np.zeros((1, 2))
    assert np.isnan(pgt.pairwise_mahalanobis_distances(X, Y, np.eye(2))[0, 0])  # 0 * inf in the row sums
    assert pgt.pairwise_distances(X, Y)[0, 0] == np.inf


def test_sqeuclidean_bit_equal_to_pair_gaps(data):
    pair_gaps = pytest.importorskip("_pair_gaps")
    rng = np.random.default_rng(7)
    big = rng.standard_normal((1030, 13)), rng.standard_normal((1024, 13))   # threaded in _pair_gaps
    for X, Y in (data, big, (big[0][:, ::-1].T.copy().T, big[1][::-1])):
        np.testing.assert_array_equal(pgt.pairwise_squared_euclidean(X, Y),
                                      pair_gaps.pairwise_squared_euclidean(X, Y))


def test_large_matrix_equals_row_by_row():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((37, 19))
    Y = rng.standard_normal((29, 19))
    for name in NAMES:
        fn = getattr(pgt, name)
        whole = fn(X, Y)
        rows = np.vstack([fn(X[i:i + 1], Y) for i in range(len(X))])
        np.testing.assert_array_equal(whole, rows)


@pytest.mark.parametrize("shape_x, shape_y", [((0, 3), (4, 3)), ((4, 3), (0, 3)), ((0, 0), (0, 0))])
def test_empty_row_sets(shape_x, shape_y):
    X, Y = np.zeros(shape_x), np.zeros(shape_y)
    for name in NAMES:
        out = getattr(pgt, name)(X, Y)
        assert out.shape == (shape_x[0], shape_y[0]) and out.dtype == np.float64
    d = shape_x[1]
    assert pgt.pairwise_mahalanobis_distances(X, Y, np.eye(d)).shape == (shape_x[0], shape_y[0])


def test_zero_features():
    X, Y = np.zeros((2, 0)), np.zeros((3, 0))
    expect = {"pairwise_squared_euclidean": 0.0, "pairwise_distances": 0.0, "pairwise_manhattan_distances": 0.0,
              "pairwise_cosine_distances": 1.0, "pairwise_jaccard_distances": 0.0}
    for name, value in expect.items():
        np.testing.assert_array_equal(getattr(pgt, name)(X, Y), np.full((2, 3), value))
    assert np.isnan(pgt.pairwise_hamming_distances(X, Y)).all()
    np.testing.assert_array_equal(pgt.pairwise_mahalanobis_distances(X, Y, np.zeros((0, 0))), np.zeros((2, 3)))


def test_documented_edge_values():
    assert pgt.pairwise_hamming_distances(np.array([[np.nan, 1.0]]), np.array([[np.nan, 1.0]]))[0, 0] == 0.5
    assert pgt.pairwise_jaccard_distances(np.zeros((1, 2)), np.array([[-0.0, 0.0]]))[0, 0] == 0.0
    assert pgt.pairwise_jaccard_distances(np.array([[np.nan, 0.0]]), np.zeros((1, 2)))[0, 0] == 1.0
    cos = pgt.pairwise_cosine_distances(np.array([[0.0, 0.0], [np.nan, 1.0]]), np.array([[1.0, 2.0], [3.0, -1.0]]))
    np.testing.assert_array_equal(cos[0], [1.0, 1.0])
    assert np.isnan(cos[1]).all()


@pytest.mark.parametrize("name", NAMES + ["pairwise_mahalanobis_distances"])
def test_feature_mismatch(name):
    fn = getattr(pgt, name)
    extra = (np.zeros((5, 5)),) if name.endswith("mahalanobis_distances") else ()
    for Y in (np.zeros((2, 4)), np.zeros((2, 2))):
        with raises(ValueError, "X and Y must have the same number of features"):
            fn(np.zeros((2, 3)), Y, *extra)


@pytest.mark.parametrize("VI", [np.zeros((3, 4)), np.eye(4), np.eye(2)])
def test_mahalanobis_vi_shape(VI):
    for n in (2, 0):     # also raised when there is no pair to compute
        with raises(ValueError, "VI must be a square matrix matching the number of features"):
            pgt.pairwise_mahalanobis_distances(np.zeros((n, 3)), np.zeros((2, 3)), VI)


@pytest.mark.parametrize("X, exc, msg", [
    ([[1.0]], TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
    (3, TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got int)"),
    (None, TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (np.zeros((2, 3), dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (np.zeros(3), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_argument_refusals(X, exc, msg):
    for name in NAMES:
        with raises(exc, msg):
            getattr(pgt, name)(X, np.zeros((2, 3)))


def mahalanobis_reference(X, Y, VI):
    diff = X[:, None, :] - Y[None, :, :]
    tmp = np.stack([ordered_sum(VI[l] * diff) for l in range(X.shape[1])], axis=-1)
    return power_half(ordered_sum(tmp * diff))


@pytest.mark.parametrize("n_Y", [1, 7, 8, 17])
def test_mahalanobis_matches_ordered_reference_exactly(n_Y):
    rng = np.random.default_rng(n_Y)
    X = rng.standard_normal((5, 6))
    Y = rng.standard_normal((n_Y, 6))
    VI = rng.standard_normal((6, 6))
    VI = VI @ VI.T
    VI[0, 3] = -0.0
    X[1, 2] = np.inf
    Y[0, 4] = np.nan
    with np.errstate(all="ignore"):
        expect = mahalanobis_reference(X, Y, VI)
    got = pgt.pairwise_mahalanobis_distances(X, Y, VI[::-1][::-1].T.copy().T)
    np.testing.assert_array_equal(got, expect)


def test_power_one_half_where_pow_and_sqrt_differ():
    """Integer sums of two squares have irrational roots, some of them so close
    to a rounding midpoint that pow(s, 0.5) and sqrt(s) round apart: the
    results are pow's, entry for entry, in the Euclidean, cosine and
    Mahalanobis tables."""
    rng = np.random.default_rng(7)
    X = rng.integers(0, 2**25, (400, 2)).astype(np.float64)
    Y = rng.integers(0, 2**25, (250, 2)).astype(np.float64)
    s = reference("pairwise_squared_euclidean", X, Y)
    assert np.count_nonzero(power_half(s) != np.sqrt(s)) > 20
    np.testing.assert_array_equal(pgt.pairwise_distances(X, Y), power_half(s))
    np.testing.assert_array_equal(pgt.pairwise_distances(np.asfortranarray(X), Y[::-1]), power_half(s)[:, ::-1])
    np.testing.assert_array_equal(pgt.pairwise_cosine_distances(X, Y), reference("pairwise_cosine_distances", X, Y))
    np.testing.assert_array_equal(pgt.pairwise_mahalanobis_distances(X, Y, np.eye(2)), power_half(s))
