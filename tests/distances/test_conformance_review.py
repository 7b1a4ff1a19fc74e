"""Bit-level checks of the Gram matrices and of the two Mahalanobis roots.

Every Gram entry is compared with its per-entry formula evaluated in Python
with the C library's exp and sqrt (the functions the kernels call), hostile
values included, on shapes that fill whole row blocks and column panels and
leave partial ones. The Mahalanobis forms differ from the Euclidean ones in
their root: the power one half in the pairwise tables, the square root in the
vector module, which tell apart on a quadratic form of -inf.
"""
import ctypes
import ctypes.util
import math

import numpy as np
import pytest

import _gram_builders as gb
from zephalux.accel import _pair_gap_tables as pgt
from zephalux.utils import _vector_gaps as vg

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("exp", "sqrt"):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double]
c_exp = _libm.exp
c_sqrt = _libm.sqrt

INF = math.inf
NAN = math.nan


def floor_keep_nan(v):
    return 1e-12 if 1e-12 > v else v


def ordered(x, y, term):
    s = 0.0
    for a, b in zip(x, y):
        s = s + term(a, b)
    return s


def rbf_entry(x, y, xn, yn, gamma):
    dot = ordered(x, y, lambda a, b: a * b)
    s = (xn + yn) - (dot + dot)
    c = 0.0 if 0.0 > s else s
    return c_exp(c * (-gamma))


def norm2(x):
    return ordered(x, x, lambda a, b: a * b)


ENTRIES = {
    "rbf_kernel": lambda x, y, g: rbf_entry(x, y, norm2(x), norm2(y), g),
    "laplacian_kernel": lambda x, y, g: c_exp((-g) * ordered(x, y, lambda a, b: abs(a - b))),
    "chi2_kernel": lambda x, y, g: c_exp(
        ((-g) * 0.5) * ordered(x, y, lambda a, b: ((a - b) * (a - b)) / floor_keep_nan(a + b))),
    "additive_chi2_kernel": lambda x, y, g: ordered(x, y, lambda a, b: ((a + a) * b) / floor_keep_nan(a + b)),
    "hellinger_kernel": lambda x, y, g: ordered(x, y, lambda a, b: c_sqrt(a) * c_sqrt(b)),
}
WITH_GAMMA = {"rbf_kernel", "laplacian_kernel", "chi2_kernel"}
NON_NEGATIVE = {"chi2_kernel", "additive_chi2_kernel", "hellinger_kernel"}


def bits_equal(got, want):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    # Same bits wherever the value is a number (the sign of a zero included).
    np.testing.assert_array_equal(got[~nan].view(np.int64), want[~nan].view(np.int64))


def hostile(rng, shape, non_negative):
    pool = [NAN, INF, 0.0, -0.0, 1e-13, 5e-13, 1e300, 1e-300, 1.0, 2.5]
    if not non_negative:
        pool += [-INF, -1.0, -2.5]
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-4, 5, size=shape)
    if non_negative:
        values = np.abs(values)
    special = rng.random(shape) < 0.2
    values[special] = rng.choice(pool, size=int(special.sum()))
    return values


# 6 rows of X: one full block of four rows and a tail; 19 rows of Y: two full
# panels of eight and a partial one.
@pytest.mark.parametrize("name, gamma", [(name, gamma) for name in ENTRIES
                                         for gamma in ([0.7, -0.3, 0.0] if name in WITH_GAMMA else [None])])
def test_gram_entries_equal_the_per_entry_formula_bit_for_bit(name, gamma):
    rng = np.random.default_rng(len(name))
    X = hostile(rng, (6, 5), name in NON_NEGATIVE)
    Y = hostile(rng, (19, 5), name in NON_NEGATIVE)
    X[1] = Y[2]  # identical rows
    args = (gamma,) if name in WITH_GAMMA else ()
    got = getattr(gb, name)(X, Y, *args)
    entry = ENTRIES[name]
    want = [[entry(x, y, gamma) for y in Y.tolist()] for x in X.tolist()]
    bits_equal(got, want)


def test_rbf_kernel_fast_takes_the_given_norms_bit_for_bit():
    rng = np.random.default_rng(7)
    X = hostile(rng, (6, 5), False)
    Y = hostile(rng, (19, 5), False)
    xn2 = rng.standard_normal(6) * 100.0
    yn2 = rng.standard_normal(19) * 100.0
    xn2[2], yn2[4], yn2[9] = NAN, INF, -INF
    got = gb.rbf_kernel_fast(X, Y, xn2, yn2, 0.4)
    want = [[rbf_entry(x, y, a, b, 0.4) for y, b in zip(Y.tolist(), yn2.tolist())]
            for x, a in zip(X.tolist(), xn2.tolist())]
    bits_equal(got, want)


def test_mahalanobis_roots_power_one_half_and_square_root():
    # diff = inf, VI = [[-1]]: tmp = -inf and the quadratic form q = -inf.
    X, Y, VI = np.array([[INF]]), np.array([[0.0]]), np.array([[-1.0]])
    assert pgt.pairwise_mahalanobis_distances(X, Y, VI)[0, 0] == INF  # pow(-inf, 0.5)
    assert math.isnan(vg.mahalanobis_distance([INF], [0.0], [[-1.0]]))  # sqrt(-inf)
