"""zephalux.accel._wave_filters: the typed-buffer IIR filter and ridge path,
against _wave_prims and plain-Python loops: exact float64 buffers read in
place, keywords, almost no value checks, an intp path, and result and work
arrays made through the module's `np`."""
import inspect
import re

import numpy as np
import pytest

import _wave_prims as wp
from conftest import AlteredNumPy, misaligned
from lock_probe import back_to_back, lockout_share
from wave_reference import iir_reference, ridge_reference
from zephalux.accel import _wave_filters as wf

NAN, INF = float("nan"), float("inf")


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def views(a):
    """Non-contiguous, reversed, read-only and misaligned arrays with a's values."""
    wide = np.repeat(a, 2, axis=-1)[..., ::2]
    backwards = np.ascontiguousarray(a[..., ::-1])[..., ::-1]
    frozen = a.copy()
    frozen.flags.writeable = False
    return {"strided": wide, "reversed": backwards, "read-only": frozen, "misaligned": misaligned(a)}


# ---- the module -----------------------------------------------------------------------

def test_module_functions_and_signatures():
    names = [k for k, v in vars(wf).items() if callable(v) and k != "np"]
    assert names == ["iir_filter_1d", "ridge_path"]
    assert wf.__doc__ and "\n" not in wf.__doc__
    for name in names:
        f = getattr(wf, name)
        assert f.__doc__ is None and f.__module__ == "zephalux.accel._wave_filters"
    assert list(inspect.signature(wf.iir_filter_1d).parameters) == ["x", "b", "a"]
    assert list(inspect.signature(wf.ridge_path).parameters) == ["score", "smoothness", "max_jump"]
    assert wf.iir_filter_1d.__defaults__ is None and wf.ridge_path.__defaults__ == (-1,)


@pytest.mark.parametrize("call, message", [
    (lambda: wf.iir_filter_1d(np.ones(2), np.ones(1)), "iir_filter_1d() takes exactly 3 positional arguments (2 given)"),
    (lambda: wf.ridge_path(np.ones((2, 2))), "ridge_path() takes at least 2 positional arguments (1 given)"),
    (lambda: wf.ridge_path(np.ones((2, 2)), 0.1, 1, 2), "ridge_path() takes at most 3 positional arguments (4 given)"),
    (lambda: wf.ridge_path(np.ones((2, 2)), 0.1, jump=1), "ridge_path() got an unexpected keyword argument 'jump'"),
    (lambda: wf.iir_filter_1d(np.ones(2), np.ones(1), np.ones(1), x=np.ones(2)),
     "iir_filter_1d() got multiple values for keyword argument 'x'"),
])
def test_argument_binding_errors(call, message):
    with raises(TypeError, message):
        call()


def test_every_argument_by_keyword():
    rng = np.random.default_rng(0)
    x, score = rng.standard_normal(30), rng.standard_normal((5, 6))
    b, a = np.array([0.5, 0.2]), np.array([1.0, -0.3])
    np.testing.assert_array_equal(wf.iir_filter_1d(a=a, x=x, b=b), wf.iir_filter_1d(x, b, a))
    np.testing.assert_array_equal(wf.ridge_path(max_jump=1, smoothness=0.2, score=score), wf.ridge_path(score, 0.2, 1))


# ---- typed parameters ------------------------------------------------------------------------

@pytest.mark.parametrize("args, exc, message", [
    ((None, np.ones(1), np.ones(1)), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((np.ones(2), [1.0], np.ones(1)), TypeError, "Argument 'b' has incorrect type (expected numpy.ndarray, got list)"),
    ((np.ones(2, np.float32), np.ones(1), None), TypeError,      # every type test before any buffer
     "Argument 'a' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((np.ones(2, np.float32), np.ones(1), np.ones(1)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    ((np.ones(2), np.ones(1, np.int64), np.ones(1)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    ((np.ones(2), np.ones(1), np.ones(1, ">f8")), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
    ((np.ones((2, 2)), np.ones(1), np.ones(1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((np.ones((2, 2), np.float32), np.ones(1), np.ones(1)), ValueError,   # dimensions before the element type
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((np.float64(1.0), np.ones(1), np.ones(1)), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got numpy.float64)"),
])
def test_filter_buffer_checks(args, exc, message):
    with raises(exc, message):
        wf.iir_filter_1d(*args)


@pytest.mark.parametrize("args, exc, message", [
    # smoothness, then max_jump, are converted before score is looked at
    ((None, "smooth"), TypeError, "must be real number, not str"),
    ((None, 0.1, "far"), TypeError, "an integer is required"),
    ((None, 0.1, 2**31), OverflowError, "Python int too large to convert to C int"),
    ((None, 0.1, 1), TypeError, "Argument 'score' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((np.ones(3), 0.1), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ((np.ones((2, 2), np.int32), 0.1), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'int'"),
    ((np.ones((0, 5)), NAN, -7), ValueError, "score must be a non-empty 2D array"),
    ((np.ones((3, 0)), 0.1), ValueError, "score must be a non-empty 2D array"),
])
def test_ridge_argument_handling_in_order(args, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        wf.ridge_path(*args)


# ---- iir_filter_1d -------------------------------------------------------------------------

@pytest.mark.parametrize("nb, na", [(1, 1), (5, 5), (2, 3), (4, 7), (3, 8), (2, 11)])
def test_filter_equals_wave_prims_and_the_python_recurrence(nb, na):
    rng = np.random.default_rng(nb * 10 + na)
    x, b = rng.standard_normal(800), rng.standard_normal(nb)
    a = np.concatenate([[1.0], rng.standard_normal(na - 1) * 0.3])
    got = wf.iir_filter_1d(x, b, a)
    assert got.dtype == np.float64 and got.shape == x.shape
    np.testing.assert_array_equal(got, iir_reference(x, b, a))
    np.testing.assert_array_equal(got, wp.iir_filter_1d(x, b, a))


def test_filter_values_are_not_checked():
    x = np.array([1.0, NAN, 2.0, INF, 0.5, -1e-310, 3.0])
    for b, a in [([0.5, -1.0], [1.0, 0.5]), ([INF], [1.0, -0.1]), ([1.0], [1.0, NAN])]:
        b, a = np.array(b), np.array(a)
        np.testing.assert_array_equal(wf.iir_filter_1d(x, b, a), iir_reference(x, b, a))
    # a[0] is never read, so 0.0 (or NaN) there is fine
    x = np.random.default_rng(1).standard_normal(40)
    want = wf.iir_filter_1d(x, np.array([1.0, 0.2]), np.array([1.0, 0.5]))
    for a0 in (0.0, NAN, -3.0):
        np.testing.assert_array_equal(wf.iir_filter_1d(x, np.array([1.0, 0.2]), np.array([a0, 0.5])), want)


def test_filter_empty_buffers_follow_the_loop_bounds():
    x = np.random.default_rng(2).standard_normal(9)
    np.testing.assert_array_equal(wf.iir_filter_1d(x, np.zeros(0), np.array([1.0, 0.5])), np.zeros(9))
    got = wf.iir_filter_1d(np.zeros(0), np.ones(2), np.ones(2))
    assert got.shape == (0,) and got.dtype == np.float64
    for a in (np.zeros(0), np.array([7.0])):
        np.testing.assert_array_equal(wf.iir_filter_1d(x, np.array([2.0, 1.0]), a),
                                      iir_reference(x, [2.0, 1.0], []))


@pytest.mark.parametrize("which", ["strided", "reversed", "read-only", "misaligned"])
def test_filter_reads_any_strides_in_place(which):
    rng = np.random.default_rng(3)
    x, b, a = rng.standard_normal(500), rng.standard_normal(4), np.array([1.0, -0.5, 0.2, 0.1, -0.05])
    want = wf.iir_filter_1d(x, b, a)
    np.testing.assert_array_equal(wf.iir_filter_1d(views(x)[which], b, a), want)
    np.testing.assert_array_equal(wf.iir_filter_1d(x, views(b)[which], views(a)[which]), want)


# ---- ridge_path ------------------------------------------------------------------------

@pytest.mark.parametrize("F, T, s, J", [(1, 1, 0.1, -1), (6, 1, 0.1, 0), (1, 5, 0.0, 2), (8, 10, 0.1, -1),
                                         (8, 10, 0.3, 0), (8, 10, 0.05, 2), (30, 40, 0.05, 4)])
def test_ridge_equals_wave_prims_as_intp(F, T, s, J):
    score = np.random.default_rng(F + T).standard_normal((F, T))
    got = wf.ridge_path(score, s, J)
    assert got.dtype == np.intp and got.shape == (T,)
    np.testing.assert_array_equal(got, wp.ridge_path(score, s, J))
    np.testing.assert_array_equal(got, ridge_reference(score, s, J))


def test_ridge_max_jump_default_negative_and_truncated():
    score = np.random.default_rng(4).standard_normal((12, 15))
    unlimited = wf.ridge_path(score, 0.02, -1)
    np.testing.assert_array_equal(wf.ridge_path(score, 0.02), unlimited)
    np.testing.assert_array_equal(wf.ridge_path(score, 0.02, -5), unlimited)
    np.testing.assert_array_equal(wf.ridge_path(score, 0.02, -(2**31)), unlimited)
    np.testing.assert_array_equal(wf.ridge_path(score, 0.02, 2.9), wf.ridge_path(score, 0.02, 2))
    np.testing.assert_array_equal(wf.ridge_path(score, 0.02, np.int8(2)), wf.ridge_path(score, 0.02, 2))
    np.testing.assert_array_equal(wf.ridge_path(score, 0.02, 2**31 - 1), unlimited)
    np.testing.assert_array_equal(wf.ridge_path(score, np.float32(0.5), True), wf.ridge_path(score, 0.5, 1))


def test_ridge_computes_with_nan_and_negative_smoothness():
    rng = np.random.default_rng(5)
    score = rng.standard_normal((7, 9))
    # a NaN smoothness makes every candidate lose: all back-pointers are their
    # window's first row, and the path is all zeros
    np.testing.assert_array_equal(wf.ridge_path(score, NAN, 2), np.zeros(9))
    np.testing.assert_array_equal(wf.ridge_path(score[:, :1], NAN), [np.argmax(score[:, 0])])
    # a negative smoothness rewards jumping
    np.testing.assert_array_equal(wf.ridge_path(score, -0.5, -1), ridge_reference(score, -0.5, -1))
    spread = np.zeros((5, 4))
    np.testing.assert_array_equal(wf.ridge_path(spread, -1.0, -1), [4, 0, 4, 0])
    # NaN scores go through the arithmetic without an error
    holes = score.copy()
    holes[2, 3] = NAN
    holes[::3, 6] = INF
    np.testing.assert_array_equal(wf.ridge_path(holes, 0.1, 1), ridge_reference(holes, 0.1, 1))


@pytest.mark.parametrize("which", ["strided", "reversed", "read-only", "misaligned", "fortran", "transposed"])
def test_ridge_reads_any_strides_in_place(which):
    score = np.random.default_rng(6).standard_normal((9, 11))
    extra = {"fortran": np.asfortranarray(score), "transposed": np.ascontiguousarray(score.T).T}
    view = extra.get(which, views(score).get(which))
    np.testing.assert_array_equal(wf.ridge_path(view, 0.1, 2), wf.ridge_path(score, 0.1, 2))


# ---- arrays made through np ------------------------------------------------------------------

def _fortran(maker):
    return lambda shape, *fill, dtype=None: getattr(np, maker)(shape, *fill, dtype=dtype, order="F")


def _larger(maker):
    return lambda shape, *fill, dtype=None: getattr(np, maker)(np.atleast_1d(shape) + 1, *fill, dtype=dtype)


def _calls():
    rng = np.random.default_rng(7)
    x, score = rng.standard_normal(60), rng.standard_normal((6, 8))
    return [lambda: wf.iir_filter_1d(x, np.array([1.0, 0.5]), np.array([1.0, -0.3, 0.1])),
            lambda: wf.ridge_path(score, 0.1, 1), lambda: wf.ridge_path(score, 0.1)]


def test_numpy_is_looked_up_at_the_moment_of_use(monkeypatch, numpy_spy):
    seen = numpy_spy(wf)
    iir, ridge, _ = _calls()
    iir()
    assert seen == ["zeros", "float64"]
    seen.clear()
    ridge()
    assert seen == ["full", "float64", "zeros", "intp", "zeros", "intp"]
    monkeypatch.delattr(wf, "np")
    with raises(NameError, "name 'np' is not defined"):
        ridge()


@pytest.mark.parametrize("layout", [_fortran, _larger], ids=["fortran", "larger"])
def test_results_are_written_through_whatever_numpy_hands_back(monkeypatch, layout):
    calls = _calls()
    expected = [call() for call in calls]
    monkeypatch.setattr(wf, "np", AlteredNumPy(zeros=layout("zeros"), full=layout("full")))
    for call, want in zip(calls, expected):
        got = call()
        np.testing.assert_array_equal(got[tuple(slice(0, s) for s in want.shape)], want)


@pytest.mark.parametrize("maker", ["zeros", "full"])
def test_arrays_smaller_than_requested_are_refused(monkeypatch, maker):
    def smaller(shape, *fill, dtype=None):
        return getattr(np, maker)(np.atleast_1d(shape) - 1, *fill, dtype=dtype)

    monkeypatch.setattr(wf, "np", AlteredNumPy(**{maker: smaller}))
    for call in _calls()[0 if maker == "zeros" else 1:]:
        with raises(IndexError, "Out of bounds on buffer access (axis 0)"):
            call()


def test_the_interpreter_lock_is_held():
    x = np.random.default_rng(8).standard_normal(4_000_000)
    b, a = np.array([0.2, 0.3]), np.array([1.0, -0.5, 0.1])
    # Each call runs NumPy functions written in Python, where the other thread
    # may get in: the ridge path is probed on one call of some 200 ms.
    score = x[:800_000].reshape(400, 2000)
    for work in (back_to_back(wf.iir_filter_1d, (x, b, a), 8), lambda: wf.ridge_path(score, 0.1)):
        elapsed, share = lockout_share(work)
        assert share > 0.5, (elapsed, share)
