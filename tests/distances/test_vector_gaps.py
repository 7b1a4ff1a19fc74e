"""zephalux.utils._vector_gaps: one distance between two flattened vectors,
against SciPy's scalar distances and plain Python loops in element order."""
import math
import re

import numpy as np
import pytest
import scipy.spatial.distance as ssd

from zephalux.utils import _vector_gaps as vg


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def floor(v):
    return v if v > 1e-12 else 1e-12


def py_reference(name, a, b):
    """The element loop in Python floats: the same operations, in order."""
    a = [float(v) for v in np.ravel(np.asarray(a, dtype=float))]
    b = [float(v) for v in np.ravel(np.asarray(b, dtype=float))]
    acc = 0.0
    if name == "euclidean_distance":
        for x, y in zip(a, b):
            acc += (x - y) * (x - y)
        return math.sqrt(acc) if acc >= 0 or math.isnan(acc) else math.nan
    if name == "manhattan_distance":
        for x, y in zip(a, b):
            acc += abs(x - y)
        return acc
    if name == "chebyshev_distance":
        for x, y in zip(a, b):
            if abs(x - y) > acc:
                acc = abs(x - y)
        return acc
    if name == "cosine_distance":
        dot = an2 = bn2 = 0.0
        for x, y in zip(a, b):
            dot += x * y
            an2 += x * x
            bn2 += y * y
        return 1.0 - dot / floor(math.sqrt(an2) * math.sqrt(bn2))
    if name == "canberra_distance":
        for x, y in zip(a, b):
            acc += abs(x - y) / floor(abs(x) + abs(y))
        return acc
    if name == "bray_curtis_distance":
        num = den = 0.0
        for x, y in zip(a, b):
            num += abs(x - y)
            den += abs(x + y)
        return num / floor(den)
    raise AssertionError(name)


FLOAT_FAMILY = ["euclidean_distance", "manhattan_distance", "chebyshev_distance", "cosine_distance",
                "canberra_distance", "bray_curtis_distance"]
SCIPY = {"euclidean_distance": ssd.euclidean, "manhattan_distance": ssd.cityblock,
         "chebyshev_distance": ssd.chebyshev, "cosine_distance": ssd.cosine, "canberra_distance": ssd.canberra,
         "bray_curtis_distance": ssd.braycurtis}


@pytest.mark.parametrize("name", FLOAT_FAMILY)
def test_float_family_exact_and_against_scipy(name):
    rng = np.random.default_rng(0)
    a, b = rng.standard_normal(41), rng.standard_normal(41)
    got = getattr(vg, name)(a, b)
    assert type(got) is float
    assert got == py_reference(name, a, b)
    assert got == pytest.approx(SCIPY[name](a, b), rel=1e-12)


@pytest.mark.parametrize("name", FLOAT_FAMILY)
def test_float_family_special_values(name):
    vals = [0.0, -0.0, 1.0, -3.0, math.nan, math.inf, -math.inf, 1e-300]
    rng = np.random.default_rng(1)
    for _ in range(20):
        a, b = rng.choice(vals, 4), rng.choice(vals, 4)
        got, expect = getattr(vg, name)(a, b), py_reference(name, a, b)
        assert got == expect or (math.isnan(got) and math.isnan(expect))


def test_shapes_flatten_and_scalars():
    A = np.arange(6.0).reshape(2, 3)
    assert vg.manhattan_distance(A, [0, 1, 2, 3, 4, 6]) == 1.0
    assert vg.euclidean_distance(3, 5) == 2.0
    assert math.isnan(vg.euclidean_distance(None, 0))
    assert vg.chebyshev_distance(None, 0) == 0.0
    assert vg.chebyshev_distance([math.nan, 1.0], [0.0, 3.0]) == 2.0
    for name in FLOAT_FAMILY + ["minkowski_distance", "mahalanobis_distance", "hamming_distance",
                                "jaccard_distance"]:
        with raises(ValueError, "a and b must have the same shape"):
            getattr(vg, name)(np.ones(5), np.ones(6))


def test_empty_inputs():
    for name in ["euclidean_distance", "manhattan_distance", "chebyshev_distance", "canberra_distance",
                 "bray_curtis_distance", "jaccard_distance", "mahalanobis_distance"]:
        assert getattr(vg, name)([], []) == 0.0
    assert vg.mahalanobis_distance([], [], np.zeros((0, 0))) == 0.0
    assert vg.minkowski_distance([], [], 3.0) == 0.0
    assert vg.cosine_distance([], []) == 1.0
    assert math.isnan(vg.hamming_distance([], []))


def test_documented_edge_values():
    assert vg.cosine_distance([1, 1, 1], [1, 1, 1]) == -2.220446049250313e-16
    assert vg.cosine_distance([0, 0], [1, 2]) == 1.0
    assert vg.canberra_distance([0.0, 1.0], [0.0, 3.0]) == 0.5
    assert math.isnan(vg.canberra_distance([math.inf], [0.0]))
    assert vg.bray_curtis_distance([0, 0], [0, 0]) == 0.0
    assert vg.bray_curtis_distance([1, -1], [-1, 1]) == 4e12
    assert vg.bray_curtis_distance([math.inf], [-math.inf]) == math.inf   # NaN denominator floored


def test_minkowski():
    rng = np.random.default_rng(2)
    a, b = rng.standard_normal(30), rng.standard_normal(30)
    for p in (0.5, 1.0, 2.0, 3.0, 7.5):
        acc = 0.0
        for x, y in zip(a, b):
            acc += math.pow(abs(x - y), p)
        assert vg.minkowski_distance(a, b, p) == math.pow(acc, 1.0 / p)
        assert vg.minkowski_distance(a, b, p) == pytest.approx(ssd.minkowski(a, b, p), rel=1e-12)
    acc = 0.0
    for x, y in zip(a, b):
        acc += math.pow(abs(x - y), 2.0)
    assert vg.minkowski_distance(a, b) == math.pow(acc, 0.5)


def test_minkowski_infinite_order_is_chebyshev():
    a, b = [1.0, -4.0, 2.0], [0.5, 1.0, 2.0]
    assert vg.minkowski_distance(a, b, math.inf) == vg.chebyshev_distance(a, b) == 5.0
    assert vg.minkowski_distance(a, a, math.inf) == 0.0
    assert vg.minkowski_distance([], [], math.inf) == 0.0


@pytest.mark.parametrize("p", [0.0, -0.0, -1.0, -math.inf, math.nan])
def test_minkowski_order_refused_before_length_check(p):
    with raises(ValueError, "p must be positive"):
        vg.minkowski_distance([1.0], [1.0, 2.0], p)


def test_minkowski_conversion_order():
    with pytest.raises(ValueError, match="could not convert string to float"):
        vg.minkowski_distance("x", [1.0], -1.0)      # a is converted before p is tested
    with raises(TypeError, "must be real number, not str"):
        vg.minkowski_distance("x", [1.0], "p")       # p is converted first of all


def test_hamming():
    assert vg.hamming_distance([1, 2, 3], [1.0, 2, 4]) == 1 / 3
    assert vg.hamming_distance("ab", "cd") == 1.0
    assert vg.hamming_distance([math.nan], [math.nan]) == 1.0
    assert vg.hamming_distance([0.0], [-0.0]) == 0.0
    assert vg.hamming_distance(["a", "b", "c"], ["a", "x", "c"]) == 1 / 3
    assert vg.hamming_distance(np.array([1, 5, 7]), np.array([1, 5, 8])) == 1 / 3
    rng = np.random.default_rng(3)
    u, v = rng.integers(0, 3, 50), rng.integers(0, 3, 50)
    assert vg.hamming_distance(u, v) == ssd.hamming(u, v)
    assert vg.hamming_distance(u.astype(float), v) == ssd.hamming(u, v)
    assert vg.hamming_distance(u.astype(object), v.astype(object)) == ssd.hamming(u, v)


def test_hamming_comparison_errors_propagate():
    class Bad:
        def __ne__(self, other):
            raise RuntimeError("no comparison")

    with raises(RuntimeError, "no comparison"):
        vg.hamming_distance(np.array([Bad()], dtype=object), np.array([1], dtype=object))


def test_jaccard():
    assert vg.jaccard_distance([0, 2, 0], [0, 0, 0.5]) == 1.0
    assert vg.jaccard_distance([math.nan], [1]) == 0.0
    assert vg.jaccard_distance([0.0, 0.0], [-0.0, 0.0]) == 0.0
    rng = np.random.default_rng(4)
    u, v = rng.integers(0, 2, 40), rng.integers(0, 2, 40)
    assert vg.jaccard_distance(u, v) == pytest.approx(ssd.jaccard(u.astype(bool), v.astype(bool)), rel=1e-15)


def test_mahalanobis():
    rng = np.random.default_rng(5)
    a, b = rng.standard_normal(6), rng.standard_normal(6)
    VI = np.linalg.inv(np.cov(rng.standard_normal((30, 6)).T))
    assert vg.mahalanobis_distance(a, b, VI) == pytest.approx(ssd.mahalanobis(a, b, VI), rel=1e-12)
    assert vg.mahalanobis_distance(a, b) == vg.euclidean_distance(a, b)
    assert vg.mahalanobis_distance(a, b, VI.tolist()) == vg.mahalanobis_distance(a, b, VI)
    assert math.isnan(vg.mahalanobis_distance([1.0], [0.0], [[-1.0]]))
    assert math.isnan(vg.mahalanobis_distance([math.inf, 0.0], [0.0, 0.0]))
    assert vg.euclidean_distance([math.inf, 0.0], [0.0, 0.0]) == math.inf


def mahalanobis_reference(a, b, VI):
    """Row sums of VI times the difference, each over its columns in order
    (rows side by side in NumPy), then the ordered quadratic form."""
    diff = a - b
    tmp = np.zeros(len(diff))
    for k in range(len(diff)):
        tmp = tmp + VI[:, k] * diff[k]
    q = 0.0
    for t, u in zip(tmp, diff):
        q += float(t) * float(u)
    return math.sqrt(q) if not q < 0 else math.nan


@pytest.mark.parametrize("d", [7, 8, 9, 130])
@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_mahalanobis_matches_ordered_reference_exactly(d, layout):
    rng = np.random.default_rng(d)
    a, b = rng.standard_normal(d), rng.standard_normal(d)
    a[d // 2] = b[d // 2]
    A = rng.standard_normal((d, d))
    VI = A @ A.T + d * np.eye(d)     # positive definite, not symmetric after the next line
    VI[1, 2] = -0.0
    view = {"C": VI, "F": np.asfortranarray(VI), "strided": np.repeat(VI, 2, axis=1)[:, ::2],
            "reversed": VI[::-1].copy()[::-1]}[layout]
    assert vg.mahalanobis_distance(a, b, view) == mahalanobis_reference(a, b, VI)
    VI[d - 1, 0] = np.nan   # the last row's sum, and so the form, is NaN
    assert math.isnan(vg.mahalanobis_distance(a, b, VI))


@pytest.mark.parametrize("a, b, VI, exc, msg", [
    ([1, 2], [1, 2], [1, 2], ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ([1, 2], [1, 2], np.ones((2, 2, 1)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
    ([1, 2], [1, 2], np.ones((2, 3)), ValueError, "VI must be a square matrix"),
    ([1, 2], [1, 2], np.eye(3), ValueError, "VI must match the number of features"),
    ([1, 2], [1], "not even an array", ValueError, "a and b must have the same shape"),
])
def test_mahalanobis_checks_in_order(a, b, VI, exc, msg):
    with raises(exc, msg):
        vg.mahalanobis_distance(a, b, VI)


def test_read_only_and_strided_inputs_left_unchanged():
    base = np.arange(20.0).reshape(4, 5)
    a = base[:, ::2]
    b = (base[::-1, ::2][:, ::-1] - 7.0).copy()
    b.flags.writeable = False
    before = (a.copy(), b.copy())
    for name in FLOAT_FAMILY + ["minkowski_distance", "mahalanobis_distance", "hamming_distance",
                                "jaccard_distance"]:
        strided = getattr(vg, name)(a, b)
        contiguous = getattr(vg, name)(a.copy(), b.copy())
        assert strided == contiguous or (math.isnan(strided) and math.isnan(contiguous))
    np.testing.assert_array_equal(a, before[0])
    np.testing.assert_array_equal(b, before[1])
