"""_plant_rollout.linear_rollout: the states of x_{t+1} = A·x_t + B·u_t, against
a Python loop in the same order (bit for bit) and scipy.signal.dlsim."""
import re

import numpy as np
import pytest
import scipy.signal

from conftest import misaligned
from lock_probe import back_to_back, lockout_share

import _plant_rollout as pr

rollout = pr.linear_rollout
RNG = np.random.default_rng(106)


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def loop_rollout(A, B, x0, U):
    """One accumulator per element from 0.0: state terms in increasing j, then
    control terms, in Python floats."""
    A, B = np.asarray(A, float).tolist(), np.asarray(B, float).tolist()
    X = [list(np.asarray(x0, float))]
    for u in np.asarray(U, float).tolist():
        x = X[-1]
        nxt = []
        for i in range(len(A)):
            s = 0.0
            for j in range(len(x)):
                s = s + A[i][j] * x[j]
            for j in range(len(u)):
                s = s + B[i][j] * u[j]
            nxt.append(s)
        X.append(nxt)
    return np.array(X, dtype=float).reshape(len(X), len(A))


def plant(n, m, steps, radius=0.97):
    A = RNG.standard_normal((n, n))
    if n:
        A *= radius / np.max(np.abs(np.linalg.eigvals(A)))
    return A, RNG.standard_normal((n, m)), RNG.standard_normal(n), RNG.standard_normal((steps, m))


@pytest.mark.parametrize("n, m, steps", [(1, 1, 7), (3, 2, 25), (8, 1, 9), (13, 4, 30), (17, 5, 12)])
def test_bit_exact_against_ordered_loop(n, m, steps):
    A, B, x0, U = plant(n, m, steps)
    X = rollout(A, B, x0, U)
    assert X.shape == (steps + 1, n) and X.dtype == np.float64 and X.flags.c_contiguous
    np.testing.assert_array_equal(X, loop_rollout(A, B, x0, U))


def test_against_scipy_dlsim():
    n, m, steps = 6, 3, 200
    A, B, x0, U = plant(n, m, steps)
    X = rollout(A, B, x0, U)
    _, _, xout = scipy.signal.dlsim((A, B, np.eye(n), np.zeros((n, m)), 1.0), U, x0=x0)
    # dlsim reports the states at the steps 0 .. steps - 1.
    np.testing.assert_allclose(X[:-1], xout, rtol=1e-12, atol=1e-12)


def test_no_fused_multiply_add():
    # With a fused multiply-add the tiny rounding of (1 + 2**-30)**2 survives.
    X = rollout([[-1.0]], [[1 + 2**-30]], [1 + 2**-29], [[1 + 2**-30]])
    assert X[1, 0] == 0.0


@pytest.mark.parametrize("A, B, x0, U, shape", [
    (np.eye(3), np.ones((3, 2)), np.arange(3.0), np.zeros((0, 2)), (1, 3)),
    (np.zeros((0, 0)), np.zeros((0, 2)), np.zeros(0), np.ones((5, 2)), (6, 0)),
    (np.zeros((0, 0)), np.zeros((0, 1)), np.zeros(0), np.zeros((0, 1)), (1, 0)),
])
def test_empty_rollouts(A, B, x0, U, shape):
    X = rollout(A, B, x0, U)
    assert X.shape == shape
    if shape[1]:
        np.testing.assert_array_equal(X[0], x0)


def test_identity_plant_keeps_state_and_scalar_accumulation():
    x0 = RNG.standard_normal(4)
    X = rollout(np.eye(4), np.zeros((4, 2)), x0, RNG.standard_normal((6, 2)))
    np.testing.assert_array_equal(X, np.tile(x0, (7, 1)))
    a, b, x, u = 0.3, -1.7, 0.1, 2.9
    assert rollout([[a]], [[b]], [x], [[u]])[1, 0] == (0.0 + a * x) + b * u


def test_nan_propagates_through_zero_coefficients():
    A = np.eye(3)
    B = np.zeros((3, 2))
    U = np.zeros((5, 2))
    U[2, 1] = np.nan
    X = rollout(A, B, np.ones(3), U)
    assert np.isfinite(X[:3]).all()
    assert np.isnan(X[3:]).all()
    X = rollout([[np.inf]], [[1.0]], [0.0], [[0.0], [0.0]])  # inf·0 is NaN
    assert np.isnan(X[1:]).all()


@pytest.mark.parametrize("A, B, x0, U, msg", [
    (np.ones((2, 3)), np.ones((2, 1)), np.ones(2), np.ones((1, 1)), "A must be a square 2D matrix"),
    (np.ones(4), np.ones((2, 1)), np.ones(2), np.ones((1, 1)), "A must be a square 2D matrix"),
    (np.ones((2, 2)), np.ones((3, 1)), np.ones(5), np.ones((1, 7)), "B must have shape (A.shape[0], control_dim)"),
    (np.ones((2, 2)), np.ones((2, 0)), np.ones(2), np.ones((1, 0)), "B must have shape (A.shape[0], control_dim)"),
    (np.ones((2, 2)), np.ones(2), np.ones(2), np.ones((1, 1)), "B must have shape (A.shape[0], control_dim)"),
    (np.ones((2, 2)), np.ones((2, 1)), np.ones((1, 2)), np.ones((1, 7)), "x0 must have shape (A.shape[0],)"),
    (np.ones((2, 2)), np.ones((2, 1)), np.ones(3), np.ones((1, 1)), "x0 must have shape (A.shape[0],)"),
    (np.ones((2, 2)), np.ones((2, 1)), np.ones(2), np.ones((1, 2)), "U must have shape (steps, B.shape[1])"),
    (np.ones((2, 2)), np.ones((2, 1)), np.ones(2), np.ones(3), "U must have shape (steps, B.shape[1])"),
])
def test_shape_checks_in_order(A, B, x0, U, msg):
    with raises(ValueError, msg):
        rollout(A, B, x0, U)


def test_conversion_of_array_likes():
    A = [[1, 0], [1, 1]]
    B = np.array([[True], [False]])
    X = rollout(A, B, np.array([1, 2], dtype=np.int32), [[1], [2]])
    np.testing.assert_array_equal(X, [[1, 2], [2, 3], [4, 5]])
    with pytest.raises(TypeError, match="linear_rollout"):
        rollout(object(), B, [1, 2], [[1]])


def test_layouts_keywords_and_inputs_untouched():
    A, B, x0, U = plant(5, 2, 11)
    expected = rollout(A, B, x0, U)
    saved = [a.copy() for a in (A, B, x0, U)]
    got = rollout(U=np.asfortranarray(U), x0=x0[::-1][::-1], B=misaligned(B), A=A.T.copy().T)
    np.testing.assert_array_equal(got, expected)
    for a, s in zip((A, B, x0, U), saved):
        np.testing.assert_array_equal(a, s)
    assert not np.shares_memory(got, x0)


def test_registration():
    assert pr.__doc__.strip()
    assert pr.linear_rollout.__doc__.startswith(
        "linear_rollout(A: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], B:")
    assert "-> numpy.typing.NDArray[numpy.float64]" in pr.linear_rollout.__doc__


def test_releases_the_interpreter_lock():
    A, B, x0, U = plant(12, 4, 200_000)
    elapsed, share = lockout_share(back_to_back(rollout, (A, B, x0, U), 34))
    assert share < 0.5, (elapsed, share)
