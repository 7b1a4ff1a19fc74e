"""zephalux.control._rollout_costs: central-difference Jacobians and rollouts
through a Python callable, and the quadratic cost of a rollout. Oracles: NumPy
replicas of the same operations (bit for bit), a call log of the callable,
scipy.optimize.approx_fprime and np.einsum."""
import inspect
import re
import traceback

import numpy as np
import pytest
import scipy.optimize

from lock_probe import back_to_back, lockout_share

from zephalux.control import _rollout_costs as rc

jac = rc.finite_difference_jacobian
roll = rc.rollout_dynamics
cost = rc.quadratic_trajectory_cost
RNG = np.random.default_rng(108)
PATH = "zephalux.control._rollout_costs"


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def flat(v):
    return np.asarray(v, dtype=float).reshape(-1)


# ---- replicas: the same NumPy operations in the same order ---------------------------

def replica_jacobian(func, x, u, eps=1e-05):
    fx = flat(func(x, u))
    A = np.empty((len(fx), len(x)), dtype=np.float64)
    B = np.empty((len(fx), len(u)), dtype=np.float64)
    dx, du = np.zeros(len(x)), np.zeros(len(u))
    two_eps = 2 * eps
    for i in range(len(x)):
        dx[:] = 0.0
        dx[i] = eps
        A[:, i] = (flat(func(x + dx, u)) - flat(func(x - dx, u))) / two_eps
    for j in range(len(u)):
        du[:] = 0.0
        du[j] = eps
        B[:, j] = (flat(func(x, u + du)) - flat(func(x, u - du))) / two_eps
    return A, B


def replica_rollout(func, x0, U, dt=None, args=None):
    x = flat(x0)
    U_arr = np.asarray(U, dtype=float)
    states = [x.copy()]
    extra = () if args is None else args if type(args) is tuple else tuple(args)
    dt_val = 0.0 if dt is None else float(dt)
    for t in range(len(U_arr)):
        u = flat(U_arr[t])
        if dt is None:
            nxt = flat(func(x, u, *extra))
        else:
            nxt = x + (dt_val * flat(func(x, u, *extra)))
        x = flat(nxt)
        states.append(x.copy())
    return np.asarray(states)


def replica_cost(X, U, Q, R, Qf, x_ref=None, u_ref=None):
    X, U, Q, R, Qf = (np.asarray(a, dtype=float) for a in (X, U, Q, R, Qf))
    x_ref = None if x_ref is None else np.asarray(x_ref, dtype=float)
    u_ref = None if u_ref is None else np.asarray(u_ref, dtype=float)
    total = 0.0
    for t in range(len(U)):
        x, u = flat(X[t]), flat(U[t])
        xr = np.zeros_like(x) if x_ref is None else flat(x_ref[t])
        ur = np.zeros_like(u) if u_ref is None else flat(u_ref[t])
        dx, du = x - xr, u - ur
        total = total + float((dx @ Q) @ dx + (du @ R) @ du)
    x = flat(X[len(U)])
    dx = x - (np.zeros_like(x) if x_ref is None else flat(x_ref[len(U)]))
    return float((dx @ Qf) @ dx) + total


def pendulum(x, u, *extra):
    gain = extra[0] if extra else 1.0
    return np.array([x[1], -np.sin(x[0]) * gain - 0.1 * x[1] + u[0]])


def dynamics(x, u):
    return np.concatenate([np.tanh(x[:2]) * u[0], x[2:] ** 2 - u[1], [x @ x]])


class Log:
    """A callable that records what it is given and delegates."""

    def __init__(self, f):
        self.f, self.calls = f, []

    def __call__(self, *args):
        self.calls.append((args, [np.array(a, copy=True) for a in args]))
        return self.f(*args)


def never(*args):
    raise AssertionError("func must not be called")


# ---- registration ---------------------------------------------------------------------

def test_registration():
    assert rc.__doc__.strip()
    assert jac.__doc__ == ("Finite-difference Jacobian for a Python dynamics callback.\n\n"
                           "    Returns (A, B) where A = d f / d x and B = d f / d u.\n    ")
    assert roll.__doc__ == "Roll out a discrete or Euler-discretized continuous system."
    assert cost.__doc__ == "Compute quadratic trajectory cost for a rollout."
    assert jac.__defaults__ == (1e-05,) and roll.__defaults__ == (None, None)
    assert cost.__defaults__ == (None, None)
    assert str(inspect.signature(jac)) == "(func, x, u, eps=1e-05)"
    assert str(inspect.signature(roll)) == "(func, x0, U, dt=None, args=None)"
    assert str(inspect.signature(cost)) == "(X, U, Q, R, Qf, x_ref=None, u_ref=None)"
    for f in (jac, roll, cost):
        assert f.__module__ == PATH and f.__qualname__ == f.__name__


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: jac(never, np.zeros(1)), TypeError,
     "finite_difference_jacobian() takes at least 3 positional arguments (2 given)"),
    (lambda: roll(never, 1, [1], None, None, 6), TypeError,
     "rollout_dynamics() takes at most 5 positional arguments (6 given)"),
    (lambda: cost(1, 2, 3, 4, 5, y_ref=None), TypeError,
     "quadratic_trajectory_cost() got an unexpected keyword argument 'y_ref'"),
    (lambda: roll(never, 1, [1], x0=2), TypeError,
     "rollout_dynamics() got multiple values for keyword argument 'x0'"),
])
def test_argument_binding(call, exc, msg):
    with raises(exc, msg):
        call()


# ---- finite_difference_jacobian ---------------------------------------------------------

def test_linear_dynamics_give_their_matrices_and_call_order():
    n, m = 4, 3
    M, N = RNG.standard_normal((n, n)), RNG.standard_normal((n, m))
    x, u = RNG.standard_normal(n), RNG.standard_normal(m)
    log = Log(lambda x, u: M @ x + N @ u)
    A, B = jac(log, x, u)
    np.testing.assert_allclose(A, M, rtol=1e-8, atol=1e-8)
    np.testing.assert_allclose(B, N, rtol=1e-8, atol=1e-8)
    assert A.flags.c_contiguous and B.flags.c_contiguous and A.dtype == B.dtype == np.float64
    assert len(log.calls) == 1 + 2 * n + 2 * m
    (first, _), rest = log.calls[0], log.calls[1:]
    assert first[0] is x and first[1] is u
    for k, (args, values) in enumerate(rest):
        col, sign = divmod(k, 2)
        d = np.zeros(n + m)
        d[col] = 1e-05 if sign == 0 else -1e-05
        state = col < n
        assert (args[1] is u) if state else (args[0] is x)
        moved = args[0] if state else args[1]
        assert moved is not x and moved is not u
        np.testing.assert_array_equal(values[0], x + d[:n] if state else x)
        np.testing.assert_array_equal(values[1], u if state else u + d[n:])


@pytest.mark.parametrize("eps", [1e-05, 1e-3, -1e-4, 0.0, 1, np.float32(1e-2)])
def test_bit_exact_against_replica(eps):
    x, u = RNG.standard_normal(5), RNG.standard_normal(2)
    with np.errstate(divide="ignore", invalid="ignore"):
        A, B = jac(dynamics, x, u, eps)
        rA, rB = replica_jacobian(dynamics, x, u, float(eps))
    np.testing.assert_array_equal(A, rA)
    np.testing.assert_array_equal(B, rB)


def test_against_scipy_approx_fprime_and_negative_eps():
    x, u = RNG.standard_normal(5), RNG.standard_normal(2)
    A, B = jac(dynamics, x, u, 1e-6)
    fa = scipy.optimize.approx_fprime(x, lambda xx: dynamics(xx, u), 1e-7)
    fb = scipy.optimize.approx_fprime(u, lambda uu: dynamics(x, uu), 1e-7)
    np.testing.assert_allclose(A, fa, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(B, fb, rtol=1e-5, atol=1e-6)
    A2, B2 = jac(dynamics, x, u, -1e-6)
    np.testing.assert_allclose(A2, A, rtol=1e-12)
    np.testing.assert_allclose(B2, B, rtol=1e-12)


@pytest.mark.parametrize("func, shapes", [
    (lambda x, u: float(x @ x + u @ u), ((1, 3), (1, 2))),         # a Python float: one row
    (lambda x, u: np.outer(x[:2], u), ((4, 3), (4, 2))),           # (2, 2): four rows, row-major
    (lambda x, u: None, ((1, 3), (1, 2))),                         # None converts to one NaN
])
def test_output_lengths(func, shapes):
    x, u = RNG.standard_normal(3), RNG.standard_normal(2)
    A, B = jac(func, x, u)
    assert (A.shape, B.shape) == shapes
    rA, rB = replica_jacobian(func, x, u)
    np.testing.assert_array_equal(A, rA)
    np.testing.assert_array_equal(B, rB)


def test_empty_state_or_control():
    log = Log(lambda x, u: np.ones(3))
    A, B = jac(log, np.zeros(0), np.ones(2))
    assert A.shape == (3, 0) and B.shape == (3, 2) and len(log.calls) == 5
    log = Log(lambda x, u: np.ones(3))
    A, B = jac(log, np.ones(2), np.zeros(0))
    assert A.shape == (3, 2) and B.shape == (3, 0) and len(log.calls) == 5


def test_result_lengths_broadcast_or_fail_in_numpy():
    calls = iter([np.ones(3)] + [np.array([2.0])] * 40)
    A, B = jac(lambda x, u: next(calls), np.ones(2), np.ones(1), 0.5)
    np.testing.assert_array_equal(A, 0.0)  # a length-1 difference fills the column
    results = iter([np.ones(3), np.ones(2), np.ones(2)])
    with pytest.raises(ValueError, match="could not broadcast"):
        jac(lambda x, u: next(results), np.ones(2), np.ones(1))


@pytest.mark.parametrize("args, exc, msg", [
    ((None, None, "e"), TypeError, "must be real number, not str"),
    ((None, None), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((np.zeros(2, np.int64), [0.0]), TypeError,
     "Argument 'u' has incorrect type (expected numpy.ndarray, got list)"),
    ((np.zeros(2, np.int64), np.zeros((1, 1))), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    ((np.zeros((2, 1)), np.zeros(1, np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((np.zeros(2), np.zeros(1, np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    ((np.zeros(2, ">f8"), np.zeros(1)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
])
def test_jacobian_checks_in_order_before_any_call(args, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        jac(never, *args)


def test_jacobian_accepts_strided_views_and_passes_errors_through():
    base = RNG.standard_normal(12)
    x = base[::3]
    A, B = jac(dynamics, x, base[1:3][::-1])
    rA, rB = replica_jacobian(dynamics, x, base[1:3][::-1])
    np.testing.assert_array_equal(A, rA)
    np.testing.assert_array_equal(B, rB)

    class Boom(Exception):
        pass

    def explode(x, u):
        raise Boom("from func")

    with pytest.raises(Boom, match="from func") as info:
        jac(explode, x, base[:2])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert f"{PATH}.finite_difference_jacobian" in names and names[-1] == "explode"


# ---- rollout_dynamics -------------------------------------------------------------------

@pytest.mark.parametrize("dt", [None, 0.05, 0.0, 1])
@pytest.mark.parametrize("args", [None, (0.7,), [1.3]])
def test_rollout_bit_exact_against_replica(dt, args):
    x0, U = RNG.standard_normal(2), RNG.standard_normal((15, 1))
    X = roll(pendulum, x0, U, dt, args)
    assert X.shape == (16, 2) and X.dtype == np.float64
    np.testing.assert_array_equal(X, replica_rollout(pendulum, x0, U, dt, args))


def test_euler_step_and_zero_dt_takes_the_euler_branch():
    X = roll(lambda x, u: -x, np.array([1.0, -2.0]), np.zeros((3, 1)), 0.1)
    np.testing.assert_allclose(X, [[1, -2], [0.9, -1.8], [0.81, -1.62], [0.729, -1.458]], rtol=1e-15)
    log = Log(lambda x, u: np.full(2, 7.0))
    X = roll(log, [[1.0], [2.0]], np.zeros((4, 3)), 0.0)
    assert len(log.calls) == 4
    np.testing.assert_array_equal(X, np.tile([1.0, 2.0], (5, 1)))


def test_func_gets_the_current_state_and_rows_are_copies():
    x0 = np.array([1.0, 2.0])
    seen = []

    def mutate(x, u):
        seen.append(x)
        x += 100.0  # writes into the state it was handed
        return x * u[0]

    X = roll(mutate, x0, [[1.0], [2.0]])
    assert seen[0] is not None and np.shares_memory(seen[0], x0)  # the caller's own x0, flattened
    np.testing.assert_array_equal(X, [[1, 2], [101, 102], [402, 404]])
    np.testing.assert_array_equal(x0, [101.0, 102.0])


def test_rollout_shapes_and_controls():
    log = Log(pendulum)
    X = roll(log, np.ones((1, 2)), np.zeros((0, 1)))
    assert X.shape == (1, 2) and not log.calls
    log = Log(lambda x, u: x + u)
    X = roll(log, [0.0], [1.0, 2.0, 3.0])  # one-dimensional U: one control per step
    np.testing.assert_array_equal(X, [[0], [1], [3], [6]])
    assert [v[1].shape for _, v in log.calls] == [(1,)] * 3
    X = roll(lambda x, u: x, None, [[0.0]])
    assert X.shape == (2, 1) and np.isnan(X).all()


class Patched(tuple):
    def __iter__(self):
        yield "patched"


@pytest.mark.parametrize("args, received", [
    (None, ()), ((), ()), ([2.0], (2.0,)), ((1, "a"), (1, "a")),
    (iter([5, 6]), (5, 6)), (Patched((1,)), ("patched",)),
])
def test_extra_arguments(args, received):
    log = Log(lambda x, u, *extra: x)
    roll(log, [0.0], [[0.0], [0.0]], None, args)
    assert [c[0][2:] for c in log.calls] == [received, received]


@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(x0="abc", U="def", args=5, dt="x"), ValueError, "could not convert string to float: 'abc'"),
    (dict(x0=1.0, U="def", args=5, dt="x"), ValueError, "could not convert string to float: 'def'"),
    (dict(x0=1.0, U=3.0, args=5, dt="x"), ValueError, "U must have at least one dimension"),
    (dict(x0=1.0, U=np.zeros((0, 2)), args=5, dt="x"), TypeError, "'int' object is not iterable"),
    (dict(x0=1.0, U=np.zeros((0, 2)), dt="x"), TypeError, "must be real number, not str"),
    (dict(x0=1.0, U=[[1.0]], dt=[0.1]), TypeError, "must be real number, not list"),
])
def test_rollout_conversions_in_order_before_any_call(kwargs, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        roll(never, **kwargs)


def test_rollout_numpy_errors_pass_through():
    lengths = iter([3, 2])
    with pytest.raises(ValueError, match="inhomogeneous"):
        roll(lambda x, u: np.zeros(next(lengths)), np.zeros(2), np.zeros((2, 1)))
    with pytest.raises(ValueError, match="could not be broadcast"):
        roll(lambda x, u: np.zeros(3), np.zeros(2), np.zeros((1, 1)), 0.1)
    X = roll(lambda x, u: np.ones(1), np.zeros(3), np.zeros((1, 1)), 0.5)  # length 1 broadcasts
    np.testing.assert_array_equal(X[1], [0.5, 0.5, 0.5])


# ---- quadratic_trajectory_cost -------------------------------------------------------------

@pytest.mark.parametrize("x_ref, expected", [(None, 99.0), ([[1], [1], [1]], 45.0)])
def test_cost_worked_examples(x_ref, expected):
    assert cost([[1], [2], [3]], [[1], [1]], [[1]], [[2]], [[10]], x_ref) == expected


def spd(n):
    M = RNG.standard_normal((n, n))
    return M @ M.T + n * np.eye(n)


@pytest.mark.parametrize("refs", [(False, False), (True, False), (False, True), (True, True)])
def test_cost_bit_exact_and_against_einsum(refs):
    T, n, m = 40, 5, 2
    X, U = RNG.standard_normal((T + 1, n)), RNG.standard_normal((T, m))
    Q, R, Qf = spd(n) + 0.5 * RNG.standard_normal((n, n)), spd(m), spd(n)  # Q not symmetric
    x_ref = RNG.standard_normal((T + 1, n)) if refs[0] else None
    u_ref = RNG.standard_normal((T, m)) if refs[1] else None
    got = cost(X, U, Q, R, Qf, x_ref, u_ref)
    assert type(got) is float
    assert got == replica_cost(X, U, Q, R, Qf, x_ref, u_ref)
    dX = X - (0.0 if x_ref is None else x_ref)
    dU = U - (0.0 if u_ref is None else u_ref)
    expected = (np.einsum("ti,ij,tj->", dX[:T], Q, dX[:T]) + np.einsum("ti,ij,tj->", dU, R, dU)
                + dX[T] @ Qf @ dX[T])
    assert got == pytest.approx(expected, rel=1e-12)
    Qs = (Q + Q.T) / 2
    assert cost(X, U, Qs, R, Qf, x_ref, u_ref) == pytest.approx(got, rel=1e-12)


def test_cost_edge_shapes():
    Qf = np.diag([2.0, 3.0])
    assert cost([[1.0, 2.0]], np.zeros((0, 1)), np.eye(2), [[1.0]], Qf) == 2.0 + 12.0
    X = RNG.standard_normal((9, 2))
    U = RNG.standard_normal((3, 1))
    assert cost(X, U, np.eye(2), [[1]], Qf) == cost(X[:4], U, np.eye(2), [[1]], Qf)
    # a one-dimensional x_ref is indexed per step and broadcast over the state
    x_ref = np.array([0.5, -1.0, 2.0, 3.0])
    assert cost(X, U, np.eye(2), [[1]], Qf, x_ref) == replica_cost(X, U, np.eye(2), [[1]], Qf, x_ref)
    assert cost(X.astype(int), U.astype(int).tolist(), np.eye(2, dtype=int), [[True]], Qf) == \
        replica_cost(X.astype(int), U.astype(int), np.eye(2), [[1.0]], Qf)


def test_cost_errors_are_numpys_in_order():
    X, U = np.ones((3, 2)), np.ones((3, 1))
    with pytest.raises(IndexError, match="index 3 is out of bounds"):
        cost(X, U, np.eye(2), [[1.0]], np.eye(2))       # X one row short: at the terminal row
    with pytest.raises(ValueError, match="matmul"):
        cost(X, U, np.eye(3), [[1.0]], np.eye(2))       # the running terms come first
    with pytest.raises(ValueError, match="could not convert string to float: 'X'"):
        cost("X", U, object(), [[1.0]], np.eye(2))
    with pytest.raises(IndexError):
        cost(np.ones((4, 2)), U, np.eye(2), [[1.0]], np.eye(2), u_ref=np.ones((2, 1)))
    with pytest.raises(ValueError, match="could not be broadcast"):
        cost(np.ones((4, 2)), U, np.eye(2), [[1.0]], np.eye(2), x_ref=np.ones((4, 3)))
    with raises(ValueError, "U must have at least one dimension"):
        cost(np.ones((4, 2)), 1.0, np.eye(3), [[1.0]], np.eye(2), None, [1.0])  # before any step
    with pytest.raises(TypeError, match="float"):
        cost(np.ones((4, 2)), 1.0, np.eye(3), [[1.0]], np.eye(2), None, object())  # after the conversions


def test_the_lock_is_held_throughout():
    T = 2000
    X, U = np.ones((T + 1, 3)), np.ones((T, 2))
    x = np.ones(100)
    # np.add runs no Python code and, on these sizes, never lets the lock go;
    # with both references the cost runs no NumPy function written in Python
    # (np.zeros_like is one).
    for work in (back_to_back(cost, (X, U, np.eye(3), np.eye(2), np.eye(3), X, U), 10),
                 back_to_back(roll, (np.add, np.zeros(2), U), 30),
                 back_to_back(jac, (np.add, x, x), 150)):
        elapsed, share = lockout_share(work)
        assert share > 0.5, (elapsed, share)
