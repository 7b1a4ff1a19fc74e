"""zephalux.control._riccati_gains: the Riccati fixed-point iteration and the
finite-horizon LQR recursion, bit for bit against the same NumPy operations in
Python, against SciPy's and python-control's solutions, and the argument
checks in their order."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.linalg

from zephalux.control import _riccati_gains as rg

DARE_MSG = "Solve the discrete algebraic Riccati equation by fixed-point iteration."
LQR_MSG = "Finite-horizon discrete LQR solved by Riccati backward recursion."
DIMS = "Buffer has wrong number of dimensions (expected 2, got {})"


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


# ---- the same operations in Python -------------------------------------------------

def dare_reference(A, B, Q, R, max_iter=1000, tol=1e-9):
    """(P, iterations run)."""
    P = np.asarray(Q, dtype=np.float64).copy()
    for i in range(max_iter):
        BtP = B.T @ P
        S = R + (BtP @ B)
        K = np.linalg.solve(S, BtP @ A)
        P_next = (((A.T @ P) @ A) - (((A.T @ P) @ B) @ K)) + Q
        if np.max(np.abs(P_next - P)) <= tol:
            return P_next, i + 1
        P = P_next
    return P, max(max_iter, 0)


def lqr_reference(A, B, Q, R, horizon, Qf=None):
    P = [None] * (horizon + 1)
    K = [None] * horizon
    P[horizon] = np.asarray(Q if Qf is None else Qf, dtype=np.float64).copy()
    for t in range(horizon - 1, -1, -1):
        S = R + ((B.T @ P[t + 1]) @ B)
        K[t] = np.linalg.solve(S, (B.T @ P[t + 1]) @ A)
        P[t] = Q + ((A.T @ P[t + 1]) @ (A - (B @ K[t])))
    return K, P


def system(n=6, m=2, radius=1.02, seed=0):
    """A scaled orthogonal A (spectral radius `radius`), random B, SPD Q and R."""
    rng = np.random.default_rng(seed)
    A = radius * np.linalg.qr(rng.standard_normal((n, n)))[0]
    B = rng.standard_normal((n, m))
    M = rng.standard_normal((n, n))
    Q = M @ M.T / n + np.eye(n)
    M = rng.standard_normal((m, m))
    R = M @ M.T / m + np.eye(m)
    return A, B, Q, R


def assert_same(a, b):
    assert a.dtype == np.float64 and a.shape == b.shape
    np.testing.assert_array_equal(a, b)


# ---- registration ------------------------------------------------------------------

def test_registration():
    assert rg.__doc__ == "Accelerated hot paths for Riccati-style control computations."
    assert rg.solve_discrete_are.__doc__ == DARE_MSG
    assert rg.finite_horizon_lqr.__doc__ == LQR_MSG
    assert rg.solve_discrete_are.__defaults__ == (1000, 1e-09)
    assert rg.finite_horizon_lqr.__defaults__ == (None, None)
    assert rg.solve_discrete_are.__module__ == "zephalux.control._riccati_gains"
    assert rg.solve_discrete_are.__code__.co_varnames == ("A", "B", "Q", "R", "max_iter", "tol")
    assert rg.finite_horizon_lqr.__code__.co_varnames == ("A", "B", "Q", "R", "horizon", "Qf", "reference")
    one = np.ones((1, 1))
    with raises(TypeError, "solve_discrete_are() takes at least 4 positional arguments (3 given)"):
        rg.solve_discrete_are(one, one, one)
    with raises(TypeError, "finite_horizon_lqr() takes at most 7 positional arguments (8 given)"):
        rg.finite_horizon_lqr(one, one, one, one, 1, None, None, None)
    with raises(TypeError, "finite_horizon_lqr() got an unexpected keyword argument 'Qt'"):
        rg.finite_horizon_lqr(one, one, one, one, 1, Qt=one)


# ---- solve_discrete_are --------------------------------------------------------------

def test_dare_is_the_numpy_iteration_bit_for_bit():
    A, B, Q, R = system()
    for kwargs in ({}, {"max_iter": 7}, {"tol": 1e-3}, {"max_iter": 40, "tol": -1.0}):
        expected, _ = dare_reference(A, B, Q, R, **kwargs)
        assert_same(rg.solve_discrete_are(A, B, Q, R, **kwargs), expected)


def test_dare_against_scipy():
    for seed in range(3):
        A, B, Q, R = system(n=5, m=2, seed=seed)
        P = rg.solve_discrete_are(A, B, Q, R, 100000, 1e-12)
        np.testing.assert_allclose(P, scipy.linalg.solve_discrete_are(A, B, Q, R), rtol=1e-8)


def test_dare_scalar_golden_ratio_after_twelve_iterations():
    one = np.array([[1.0]])
    P = rg.solve_discrete_are(one, one, one, one)
    assert P.shape == (1, 1) and abs(P[0, 0] - (1 + 5 ** 0.5) / 2) < 1e-9
    assert dare_reference(one, one, one, one)[1] == 12
    assert_same(rg.solve_discrete_are(one, one, one, one, 12), P)
    assert rg.solve_discrete_are(one, one, one, one, 11)[0, 0] != P[0, 0]


@pytest.mark.parametrize("max_iter", [0, -5])
def test_dare_without_iterations_returns_a_copy_of_Q(max_iter):
    A, B, Q, R = system(n=3, m=1)
    P = rg.solve_discrete_are(A, B, Q, R, max_iter, float("nan"))
    assert_same(P, Q)
    assert P is not Q and not np.shares_memory(P, Q)


def test_dare_iteration_count_and_tolerance():
    A, B, Q, R = system(n=3, m=1)
    # A float count is truncated toward zero; a negative tolerance never stops.
    assert_same(rg.solve_discrete_are(A, B, Q, R, 3.9, -1.0), dare_reference(A, B, Q, R, 3, -1.0)[0])
    assert_same(rg.solve_discrete_are(A, B, Q, R, np.int16(5), -1.0), dare_reference(A, B, Q, R, 5, -1.0)[0])
    # tol = 0 stops only on an unchanged iterate: here the count runs out.
    assert_same(rg.solve_discrete_are(A, B, Q, R, 30, 0.0), dare_reference(A, B, Q, R, 30, 0.0)[0])


def test_dare_nan_runs_every_iteration_silently():
    A, B, Q, R = system(n=3, m=1)
    Q = Q.copy()
    Q[0, 0] = np.nan
    P = rg.solve_discrete_are(A, B, Q, R, 25)
    assert np.isnan(P).any()
    np.testing.assert_array_equal(P, dare_reference(A, B, Q, R, 25)[0])


def test_dare_reads_any_layout_in_place():
    A, B, Q, R = system(n=4, m=2)
    expected = rg.solve_discrete_are(A, B, Q, R)
    At = np.ascontiguousarray(A.T).T                     # Fortran order
    Bs = np.repeat(B, 2, axis=1)[:, ::2]                  # strided view
    Qr = Q.copy()
    Qr.flags.writeable = False                            # read-only
    Rm = R.view(np.matrix)                                # subclass
    assert_same(rg.solve_discrete_are(At, Bs, Qr, Rm), expected)


# ---- finite_horizon_lqr ----------------------------------------------------------------

def test_lqr_is_the_numpy_recursion_bit_for_bit():
    A, B, Q, R = system()
    Qf = 3.0 * np.eye(6)
    for horizon, qf in ((1, None), (25, None), (25, Qf)):
        K, P, ref = rg.finite_horizon_lqr(A, B, Q, R, horizon, qf)
        K_ref, P_ref = lqr_reference(A, B, Q, R, horizon, qf)
        assert type(K) is list and type(P) is list and ref is None
        assert len(K) == horizon and len(P) == horizon + 1
        for got, want in zip(K + P, K_ref + P_ref):
            assert_same(got, want)


def test_lqr_scalar_case():
    one = np.array([[1.0]])
    K, P, ref = rg.finite_horizon_lqr(one, one, one, one, 1)
    assert [k.tolist() for k in K] == [[[0.5]]]
    assert [p.tolist() for p in P] == [[[1.5]], [[1.0]]]
    assert ref is None


def test_lqr_long_horizon_gain_matches_python_control():
    control = pytest.importorskip("control")
    A, B, Q, R = system(n=4, m=2, seed=1)
    K, _, _ = rg.finite_horizon_lqr(A, B, Q, R, 400)
    np.testing.assert_allclose(K[0], control.dlqr(A, B, Q, R)[0], rtol=1e-8, atol=1e-10)


def test_lqr_terminal_weight_and_reference():
    A, B, Q, R = system(n=3, m=1)
    _, P, _ = rg.finite_horizon_lqr(A, B, Q, R, 2)
    assert_same(P[2], Q)
    assert P[2] is not Q and not np.shares_memory(P[2], Q)
    _, P, _ = rg.finite_horizon_lqr(A, B, Q, R, 2, Qf=(2.0 * Q).tolist())
    assert_same(P[2], 2.0 * Q)
    ref = np.array([1.0, 2.0, 3.0])
    assert rg.finite_horizon_lqr(A, B, Q, R, 2, reference=ref)[2] is ref
    listed = rg.finite_horizon_lqr(A, B, Q, R, 2, None, [1, 2, 3])[2]
    assert listed.dtype == np.float64 and listed.tolist() == [1.0, 2.0, 3.0]
    as_f32 = rg.finite_horizon_lqr(A, B, Q, R, 2, None, ref.astype(np.float32))[2]
    assert as_f32.dtype == np.float64
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        rg.finite_horizon_lqr(A, B, Q, R, 2, "x", "y")


@pytest.mark.parametrize("horizon", [0, -3])
def test_lqr_horizon_checked_after_the_arrays(horizon):
    one = np.ones((1, 1))
    with raises(ValueError, "horizon must be at least 1"):
        rg.finite_horizon_lqr(one, one, one, one, horizon)
    with raises(ValueError, DIMS.format(0)):
        rg.finite_horizon_lqr(None, one, one, one, horizon)
    with raises(TypeError, "Argument 'A' has incorrect type (expected numpy.ndarray, got list)"):
        rg.finite_horizon_lqr([[1.0]], one, one, one, horizon)


# ---- argument checks, both functions ---------------------------------------------------

BAD_ARRAYS = [
    ([[1.0]], TypeError, "Argument '{}' has incorrect type (expected numpy.ndarray, got list)"),
    (np.ones((1, 1), dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (np.ones((1, 1), dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (np.ones((1, 1), dtype=">f8"), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
    (np.ones(1), ValueError, DIMS.format(1)),
    (np.ones((1, 1, 1), dtype=np.float32), ValueError, DIMS.format(3)),
    (None, ValueError, DIMS.format(0)),
]


@pytest.mark.parametrize("bad, exc, msg", BAD_ARRAYS)
@pytest.mark.parametrize("position", range(4))
def test_bad_array_arguments(bad, exc, msg, position):
    names = "ABQR"
    args = [np.ones((1, 1))] * 4
    args[position] = bad
    with raises(exc, msg.format(names[position])):
        rg.solve_discrete_are(*args)
    with raises(exc, msg.format(names[position])):
        rg.finite_horizon_lqr(*args, 1)


def test_check_order():
    one = np.ones((1, 1))
    f32 = one.astype(np.float32)
    # the integer and float conversions come before any array test
    with raises(TypeError, "an integer is required"):
        rg.solve_discrete_are([1], None, None, None, "3")
    with pytest.raises(OverflowError):
        rg.finite_horizon_lqr([1], None, None, None, 2 ** 31)
    with pytest.raises(TypeError, match="must be real number"):
        rg.solve_discrete_are([1], None, None, None, 3, "tol")
    # every type test before any buffer test; buffers in parameter order
    with raises(TypeError, "Argument 'R' has incorrect type (expected numpy.ndarray, got list)"):
        rg.solve_discrete_are(f32, f32, f32, [[1.0]])
    with raises(ValueError, DIMS.format(1)):
        rg.solve_discrete_are(one, np.ones(1, dtype=np.float32), f32, one)
    # None passes the type test and is refused where it is converted: Q first
    # in solve_discrete_are, A first in finite_horizon_lqr
    with raises(ValueError, DIMS.format(0)):
        rg.solve_discrete_are(None, f32.astype(np.float64), None, None)
    with raises(ValueError, DIMS.format(0)):
        rg.solve_discrete_are(None, None, one, None, 0)


def test_numpy_errors_pass_through():
    A, B, Q, R = system(n=3, m=1)
    with pytest.raises(ValueError) as ours:
        rg.solve_discrete_are(A, np.ones((4, 1)), Q, R)
    with pytest.raises(ValueError) as theirs:
        dare_reference(A, np.ones((4, 1)), Q, R)
    assert str(ours.value) == str(theirs.value)
    zero = np.zeros((1, 1))
    with pytest.raises(np.linalg.LinAlgError):
        rg.solve_discrete_are(zero, zero, zero, zero)
    with pytest.raises(np.linalg.LinAlgError):
        rg.finite_horizon_lqr(zero, zero, zero, zero, 3)
    with pytest.raises(ValueError, match="matmul"):
        rg.finite_horizon_lqr(A, B, Q, R, 2, Qf=1.0)


def test_numpy_is_reached_through_np(numpy_spy):
    A, B, Q, R = system(n=3, m=1)
    expected = rg.solve_discrete_are(A, B, Q, R, 2, -1.0)
    calls = numpy_spy(rg)
    assert_same(rg.solve_discrete_are(A, B, Q, R, 2, -1.0), expected)
    assert calls == ["asarray", "float64"] * 5 + ["linalg", "abs", "max"] * 2
    calls.clear()
    rg.finite_horizon_lqr(A, B, Q, R, 2)
    assert calls == ["asarray", "float64"] * 5 + ["linalg"] * 2


@pytest.mark.no_sanitizer
def test_lqr_lists_that_cannot_be_made_raise_memory_error():
    # A 4 GB address-space limit makes the 2**31-entry list impossible.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from zephalux.control import _riccati_gains as rg
        one = np.ones((1, 1))
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        try:
            rg.finite_horizon_lqr(one, one, one, one, 2**31 - 1)
        except MemoryError:
            print("MemoryError")
    """)
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "MemoryError", out.stderr
