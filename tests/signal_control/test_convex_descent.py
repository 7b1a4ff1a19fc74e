"""_convex_descent.quad_gd: fixed-step gradient descent on b·x + ½·xᵀ·H·x,
against a Python loop in the same order (bit for bit) and the minimiser
np.linalg.solve(H, -b) of positive definite problems."""
import math
import re

import numpy as np
import pytest

from conftest import misaligned
from lock_probe import lockout_share

import _convex_descent as cd

gd = cd.quad_gd
RNG = np.random.default_rng(107)
LIMITS = "lr must be positive, max_iter at least 1, and tol non-negative"


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def met(values, tol):
    """The stopping test: strictly larger values replace the running maximum
    from 0.0; a NaN component fails the test."""
    top, nan = 0.0, False
    for v in values:
        a = abs(v)
        if a > top:
            top = a
        elif a != a:
            nan = True
    return not nan and tol >= top


def loop_gd(H, b, x0, lr, max_iter, tol):
    """The descent in Python floats, every sum in the module's order."""
    H, b, x = np.asarray(H, float).tolist(), np.asarray(b, float).tolist(), np.asarray(x0, float).tolist()
    n = len(x)

    def f(x):
        total = 0.0
        for i in range(n):
            h = 0.0
            for j in range(n):
                h = h + H[i][j] * x[j]
            total = total + (x[i] * b[i] + (x[i] * 0.5) * h)
        return total

    history = [f(x)]
    k = 1
    while True:
        g = []
        for i in range(n):
            acc = b[i]
            for j in range(n):
                acc = acc + x[j] * H[i][j]
            g.append(acc)
        if met(g, tol):
            return x, history, k - 1, True
        s = [(-lr) * gi for gi in g]
        x = [xi + si for xi, si in zip(x, s)]
        history.append(f(x))
        if met(s, tol):
            return x, history, k, True
        if k == max_iter:
            return x, history, k, False
        k += 1


def spd(n, low=1.0, high=5.0):
    Qo, _ = np.linalg.qr(RNG.standard_normal((n, n)))
    return (Qo * RNG.uniform(low, high, n)) @ Qo.T


def check_against_loop(H, b, x0, lr, max_iter, tol):
    x, history, iterations, converged = gd(H, b, x0, lr, max_iter, tol)
    rx, rh, rk, rc = loop_gd(H, b, x0, lr, max_iter, tol)
    assert type(iterations) is int and type(converged) is bool
    assert (iterations, converged) == (rk, rc)
    assert x.shape == (len(x0),) and history.shape == (max_iter + 1,)
    np.testing.assert_array_equal(x, rx)
    np.testing.assert_array_equal(history[: iterations + 1], rh)
    np.testing.assert_array_equal(history[iterations + 1:], 0.0)
    return x, history, iterations, converged


@pytest.mark.parametrize("n, lr, max_iter, tol, symmetric", [
    (1, 0.3, 40, 1e-9, True),
    (7, 0.1, 500, 1e-7, True),     # stops on the gradient or the step
    (9, 0.05, 60, 0.0, False),     # runs to the limit, non-symmetric H
    (16, 0.08, 30, 1e-3, True),
    (19, 0.02, 45, 0.0, True),
])
def test_bit_exact_against_ordered_loop(n, lr, max_iter, tol, symmetric):
    H = spd(n) if symmetric else spd(n) + 0.3 * RNG.standard_normal((n, n))
    check_against_loop(H, RNG.standard_normal(n), RNG.standard_normal(n), lr, max_iter, tol)


def test_reaches_the_minimiser():
    n = 12
    H, b = spd(n), RNG.standard_normal(n)
    x, history, iterations, converged = gd(H, b, np.zeros(n), 0.15, 5000, 1e-12)
    assert converged and iterations < 5000
    x_star = np.linalg.solve(H, -b)
    np.testing.assert_allclose(x, x_star, rtol=1e-9, atol=1e-10)
    assert history[iterations] == pytest.approx(0.5 * b @ x_star, rel=1e-12)
    assert np.all(np.diff(history[: iterations + 1]) <= 1e-15)


def test_worked_example():
    x, history, iterations, converged = gd([[2.0]], [-2.0], [0.0], 0.25, 100, 0.0)
    assert history[0] == 0.0 and history[1] == -0.75 and history[2] == -0.9375
    assert x[0] == pytest.approx(1.0) and history[iterations] == pytest.approx(-1.0)


@pytest.mark.parametrize("args, iterations, converged", [
    # a diverged run never counts as converged: NaN components fail both tests
    (([[1.0]], [0.0], [1.0], math.inf, 10, 0.0), 10, False),
    (([[4.0]], [0.0], [1.0], 1.0, 2000, 0.0), 2000, False),
    # already at the minimiser, a tolerance that every gradient meets
    (([[2.0, 0.0], [0.0, 3.0]], [0.0, 0.0], [0.0, 0.0], 0.1, 5, 0.0), 0, True),
    (([[2.0]], [1.0], [5.0], 0.1, 5, math.inf), 0, True),
    # one step and the limit: no gradient test after the last step
    (([[2.0]], [1.0], [5.0], 0.1, 1, 1e-3), 1, False),
])
def test_stopping_cases(args, iterations, converged):
    x, history, k, c = check_against_loop(*args)
    assert (k, c) == (iterations, converged)


def test_diverging_run_returns_the_overflowed_values():
    x, history, k, c = gd([[4.0]], [0.0], [1.0], 1.0, 2000, 0.0)
    assert np.isinf(history[:700]).any() and np.isnan(history[700:]).all() and np.isnan(x).all()


@pytest.mark.parametrize("H, b, x0, lr, max_iter, tol, msg", [
    (np.ones((2, 3)), np.ones(2), np.ones(2), 0.1, 1, 0.0, "H must be a square matrix"),
    (np.ones(4), np.ones(2), np.ones(2), 0.1, 1, 0.0, "H must be a square matrix"),
    (np.eye(3), np.ones(2), np.ones(3), -1.0, 1, 0.0, "H, b, and x0 have incompatible shapes"),
    (np.eye(3), np.ones((1, 3)), np.ones(3), 0.1, 1, 0.0, "H, b, and x0 have incompatible shapes"),
    (np.eye(2), np.ones(3), np.ones(3), 0.1, 1, 0.0, "H, b, and x0 have incompatible shapes"),
    (np.zeros((0, 0)), np.zeros(0), np.zeros(0), -1.0, 0, 0.0, "H, b, and x0 must be non-empty"),
    (np.eye(2), np.ones(2), np.ones(2), 0.0, 1, 0.0, LIMITS),
    (np.eye(2), np.ones(2), np.ones(2), math.nan, 1, 0.0, LIMITS),
    (np.eye(2), np.ones(2), np.ones(2), 0.1, 0, 0.0, LIMITS),
    (np.eye(2), np.ones(2), np.ones(2), 0.1, 1, -1e-300, LIMITS),
    (np.eye(2), np.ones(2), np.ones(2), 0.1, 1, math.nan, LIMITS),
    (np.full((2, 2), np.nan), np.ones(2), np.ones(2), 0.0, 1, 0.0, LIMITS),
])
def test_argument_checks_in_order(H, b, x0, lr, max_iter, tol, msg):
    with raises(ValueError, msg):
        gd(H, b, x0, lr, max_iter, tol)


def with_nan(shape, where):
    a = np.ones(shape)
    a[where] = np.nan
    return a


@pytest.mark.parametrize("H, b, x0, msg", [
    (with_nan((3, 3), (0, 2)), with_nan(3, 1), np.ones(3), "H must contain only finite values"),
    (with_nan((3, 3), (0, 0)), with_nan(3, 0), np.ones(3), "b and x0 must contain only finite values"),
    (with_nan((3, 3), (1, 0)), np.ones(3), with_nan(3, 1), "b and x0 must contain only finite values"),
    (with_nan((3, 3), (2, 2)), np.ones(3), np.ones(3), "H must contain only finite values"),
    (np.diag([1.0, np.inf, 1.0]), np.ones(3), np.ones(3), "H must contain only finite values"),
    (np.eye(3), np.ones(3), np.array([1.0, 1.0, -np.inf]), "b and x0 must contain only finite values"),
])
def test_finiteness_row_by_row(H, b, x0, msg):
    with raises(ValueError, msg):
        gd(H, b, x0, 0.1, 3, 0.0)


@pytest.mark.parametrize("lr, max_iter, tol", [
    (0.1, 2.0, 0.0), (0.1, 2**31, 0.0), (0.1, -2**31 - 1, 0.0), ("0.1", 2, 0.0), (0.1, 2, None),
])
def test_binding_refuses_bad_scalars(lr, max_iter, tol):
    with pytest.raises(TypeError, match="quad_gd"):
        gd(np.eye(2), np.ones(2), np.ones(2), lr, max_iter, tol)


def test_conversions_keywords_layouts_and_inputs_untouched():
    n = 6
    H, b, x0 = spd(n), RNG.standard_normal(n), RNG.standard_normal(n)
    saved = [H.copy(), b.copy(), x0.copy()]
    expected = gd(H, b, x0, 0.1, 25, 0.0)
    got = gd(tol=np.float32(0.0), max_iter=np.int64(25), lr=0.1, x0=misaligned(x0), b=b.tolist(),
             H=np.asfortranarray(H))
    for e, g in zip(expected[:2], got[:2]):
        np.testing.assert_array_equal(e, g)
    assert expected[2:] == got[2:]
    for a, s in zip((H, b, x0), saved):
        np.testing.assert_array_equal(a, s)
    assert not np.shares_memory(got[0], x0)
    x, *_ = gd([[2]], [True], np.array([1], np.int8), 1, 1, 0)  # integers and booleans convert
    assert x.dtype == np.float64


def test_large_limit_stopping_early():
    # Entries past the last step are zero-filled pages the call never writes.
    x, history, iterations, converged = gd([[1.0]], [0.0], [1.0], 0.5, 2**27, math.inf)
    assert (iterations, converged) == (0, True)
    assert history.shape == (2**27 + 1,) and history[0] == 0.5 and history[-1] == 0.0


def test_registration():
    assert cd.__doc__.strip()
    assert cd.quad_gd.__doc__.startswith("quad_gd(H: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]")
    assert cd.quad_gd.__doc__.rstrip().endswith("-> tuple")


def test_releases_the_interpreter_lock_for_the_loop():
    n = 120
    H, b = spd(n), RNG.standard_normal(n)
    elapsed, share = lockout_share(lambda: gd(H, b, np.zeros(n), 1e-4, 85_000, 0.0))
    assert share < 0.5, (elapsed, share)
