"""zephalux.accel._patch_pooling: maxpool_forward and maxpool_backward, against
sliding_window_view and np.add.at."""
import threading
import time

import numpy as np
import pytest
from conftest import misaligned
from lock_probe import lockout_share
from race_helpers import same_bits
from numpy.lib.stride_tricks import sliding_window_view
from patch_testing import dtype_refused, raises, read_only

from zephalux.accel import _patch_pooling as pp

BAD_INDEX = "argmax must contain window indices in [0, k*k)"


def pool_reference(X, k, stride):
    """max and argmax of every window on NaN-free data (argmax takes the first maximum)."""
    N, H, W, C = X.shape
    OH, OW = (H - k) // stride + 1, (W - k) // stride + 1
    win = sliding_window_view(X, (k, k), axis=(1, 2))[:, :(OH - 1) * stride + 1:stride,
                                                       :(OW - 1) * stride + 1:stride]
    flat = win.reshape(N, OH, OW, C, k * k)
    return flat.max(axis=-1), flat.argmax(axis=-1)


def scatter_reference(grad, argmax, shape, k, stride):
    N, H, W, C = shape
    _, OH, OW, _ = grad.shape
    dX = np.zeros(shape)
    n, oh, ow, c = np.meshgrid(np.arange(N), np.arange(OH), np.arange(OW), np.arange(C), indexing="ij")
    idx = argmax[:N, :OH, :OW, :C]
    np.add.at(dX, (n, oh * stride + idx // k, ow * stride + idx % k, c), grad[:N, :OH, :OW, :C])
    return dX


# (shape, k, stride)
GEOMETRIES = [
    ((2, 4, 4, 3), 2, 2),      # non-overlapping windows
    ((1, 5, 5, 2), 2, 2),      # the last row and column are never read
    ((2, 6, 5, 3), 3, 1),      # overlapping windows
    ((1, 7, 9, 1), 3, 2),
    ((1, 4, 6, 2), 4, 5),      # one window row
    ((1, 3, 3, 4), 1, 1),
    ((0, 4, 4, 2), 2, 2),
    ((2, 4, 4, 0), 2, 2),
]


@pytest.mark.parametrize("shape, k, stride", GEOMETRIES)
def test_forward_matches_sliding_windows(shape, k, stride):
    X = np.random.default_rng(sum(shape)).integers(-4, 5, shape).astype(float)   # many ties
    out, argmax = pp.maxpool_forward(X, k, stride)
    want, want_idx = pool_reference(X, k, stride)
    assert out.dtype == np.float64 and argmax.dtype == np.intp
    assert out.flags.c_contiguous and argmax.flags.c_contiguous
    np.testing.assert_array_equal(out, want)
    np.testing.assert_array_equal(argmax, want_idx)


@pytest.mark.parametrize("layout", ["fortran", "reversed", "misaligned", "channel-strided"])
def test_forward_reads_any_layout(layout):
    base = np.random.default_rng(1).standard_normal((2, 6, 6, 3))
    X = {"fortran": lambda: np.asfortranarray(base), "reversed": lambda: base[:, ::-1].copy()[:, ::-1],
         "misaligned": lambda: misaligned(base),
         "channel-strided": lambda: np.repeat(base, 2, axis=3)[..., ::2]}[layout]()
    for k, stride in ((2, 2), (3, 1)):
        out, argmax = pp.maxpool_forward(X, k, stride)
        want, want_idx = pool_reference(base, k, stride)
        np.testing.assert_array_equal(out, want)
        np.testing.assert_array_equal(argmax, want_idx)


@pytest.mark.parametrize("window, value, index", [
    ([1.0, 4.0, 4.0, 2.0], 4.0, 1),             # the first of equal maxima
    ([1.0, np.nan, 3.0, 2.0], 3.0, 2),          # a later NaN is never chosen
    ([np.nan, 5.0, 6.0, 7.0], np.nan, 0),       # a NaN in the first position stays
    ([np.nan] * 4, np.nan, 0),
    ([-0.0, 0.0, -1.0, -1.0], -0.0, 0),         # between -0.0 and +0.0 the earlier wins
    ([0.0, -0.0, -1.0, -1.0], 0.0, 0),
    ([-np.inf, -np.inf, -np.inf, -1e308], -1e308, 3),
    ([1.0, np.inf, np.nan, np.inf], np.inf, 1),
])
def test_forward_ties_and_nan(window, value, index):
    X = np.array(window).reshape(1, 2, 2, 1)
    # a second channel with the window reversed checks channels independently
    X = np.concatenate([X, X[:, ::-1, ::-1]], axis=3)
    out, argmax = pp.maxpool_forward(X, 2, 2)
    got = out[0, 0, 0, 0]
    assert (np.isnan(got) and np.isnan(value)) or (got == value and np.signbit(got) == np.signbit(value))
    assert argmax[0, 0, 0, 0] == index
    expect_rev = pp.maxpool_forward(np.ascontiguousarray(X[..., 1:]), 2, 2)
    assert argmax[0, 0, 0, 1] == expect_rev[1][0, 0, 0, 0]


@pytest.mark.parametrize("shape, k, stride", GEOMETRIES)
def test_backward_matches_add_at(shape, k, stride):
    rng = np.random.default_rng(sum(shape) + 7)
    X = rng.standard_normal(shape)
    out, argmax = pp.maxpool_forward(X, k, stride)
    grad = rng.integers(-8, 9, out.shape).astype(float)
    dX = pp.maxpool_backward(grad, argmax, shape, k, stride)
    assert dX.dtype == np.float64 and dX.flags.c_contiguous and dX.shape == shape
    np.testing.assert_array_equal(dX, scatter_reference(grad, argmax, shape, k, stride))


def test_backward_documented_cases():
    X = np.random.default_rng(2).standard_normal((1, 4, 4, 1))
    out, argmax = pp.maxpool_forward(X, 2, 2)
    dX = pp.maxpool_backward(np.ones_like(out), argmax, X.shape, 2, 2)[0, :, :, 0]
    for bh in (0, 2):
        for bw in (0, 2):
            block = dX[bh:bh + 2, bw:bw + 2]
            assert block.sum() == 1.0 and block.flat[argmax[0, bh // 2, bw // 2, 0]] == 1.0
    # overlapping windows whose maxima fall on one pixel add up there
    X = np.zeros((1, 4, 4, 1))
    X[0, 1, 2, 0] = 5.0
    out, argmax = pp.maxpool_forward(X, 3, 1)
    grad = np.array([1.0, 2.0, 4.0, 8.0]).reshape(1, 2, 2, 1)
    dX = pp.maxpool_backward(grad, argmax, X.shape, 3, 1)
    assert dX[0, 1, 2, 0] == 15.0 and dX.sum() == 15.0
    # H = 5, k = stride = 2: the last row's gradient stays 0
    X = np.random.default_rng(3).standard_normal((1, 5, 5, 2))
    out, argmax = pp.maxpool_forward(X, 2, 2)
    dX = pp.maxpool_backward(np.ones_like(out), argmax, X.shape, 2, 2)
    assert not dX[:, 4].any() and not dX[:, :, 4].any() and dX.sum() == out.size


def test_backward_takes_the_window_counts_from_grad():
    # OH, OW come from grad.shape: a smaller grad scatters only its own windows,
    # larger grad and argmax arrays only their leading part
    X = np.random.default_rng(4).standard_normal((2, 6, 6, 2))
    out, argmax = pp.maxpool_forward(X, 2, 2)
    grad = np.ones_like(out)
    small = pp.maxpool_backward(grad[:, :2, :1], argmax, X.shape, 2, 2)
    np.testing.assert_array_equal(small, scatter_reference(grad[:, :2, :1], argmax, X.shape, 2, 2))
    big_argmax = np.concatenate([argmax, argmax], axis=0)
    np.testing.assert_array_equal(pp.maxpool_backward(grad, big_argmax, (1, 6, 6, 1), 2, 2),
                                  scatter_reference(grad[:1, :, :, :1], argmax, (1, 6, 6, 1), 2, 2))


def test_backward_reads_any_layout_and_shape_kind():
    X = np.random.default_rng(5).standard_normal((2, 6, 6, 3))
    out, argmax = pp.maxpool_forward(X, 3, 1)
    grad = np.random.default_rng(6).integers(-5, 5, out.shape).astype(float)
    want = scatter_reference(grad, argmax, X.shape, 3, 1)
    for g, a in [(np.asfortranarray(grad), np.asfortranarray(argmax)), (misaligned(grad), argmax[:, ::-1][:, ::-1]),
                 (np.repeat(grad, 2, axis=3)[..., ::2], np.repeat(argmax, 2, axis=3)[..., ::2])]:
        np.testing.assert_array_equal(pp.maxpool_backward(g, a, list(X.shape), 3.9, True), want)


# ---- refusals ---------------------------------------------------------------------

X4 = np.zeros((1, 4, 4, 2))
G = np.zeros((1, 2, 2, 2))
A = np.zeros((1, 2, 2, 2), np.int64)
S = (1, 4, 4, 2)


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: pp.maxpool_forward(X4, 2), TypeError, "maxpool_forward() takes exactly 3 positional arguments (2 given)"),
    (lambda: pp.maxpool_backward(G, A, S, 2), TypeError,
     "maxpool_backward() takes exactly 5 positional arguments (4 given)"),
    (lambda: pp.maxpool_forward(X4, 2, 2, stride=1), TypeError,
     "maxpool_forward() got multiple values for keyword argument 'stride'"),
    # k, then stride, before the arrays
    (lambda: pp.maxpool_forward(None, "2", 2 ** 31), TypeError, "an integer is required"),
    (lambda: pp.maxpool_forward(None, 2, 2 ** 31), OverflowError, "Python int too large to convert to C int"),
    (lambda: pp.maxpool_backward(None, None, None, 2, None), TypeError, "an integer is required"),
    # X's type, then its buffer
    (lambda: pp.maxpool_forward(None, 2, 2), TypeError,
     "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: pp.maxpool_forward(np.zeros((4, 4, 2)), 2, 2), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 3)"),
    # the stride before the output extents, k after the allocations
    (lambda: pp.maxpool_forward(X4, 9, 0), ValueError, "stride must be at least 1"),
    (lambda: pp.maxpool_forward(X4, 0, 1), ValueError, "k must lie between 1 and the image height and width"),
    (lambda: pp.maxpool_forward(X4, -3, 1), ValueError, "k must lie between 1 and the image height and width"),
    (lambda: pp.maxpool_forward(X4, 5, 1), ValueError, "k must lie between 1 and the image height and width"),
    (lambda: pp.maxpool_forward(np.zeros((1, 4, 2, 1)), 4, 1), ValueError, "negative dimensions are not allowed"),
    (lambda: pp.maxpool_forward(np.zeros((1, 4, 2, 1)), 3, 1), ValueError,
     "k must lie between 1 and the image height and width"),
    (lambda: pp.maxpool_forward(np.zeros((1, 4, 2, 1)), -2 ** 31, 1), ValueError,
     "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size."),
    (lambda: pp.maxpool_forward(read_only(X4), 2, 2), ValueError, "buffer source array is read-only"),
    # backward: both types, then both buffers, then the shape items
    (lambda: pp.maxpool_backward(np.zeros(2, np.float32), A.tolist(), S, 2, 2), TypeError,
     "Argument 'argmax' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: pp.maxpool_backward(G.tolist(), None, S, 2, 2), TypeError,
     "Argument 'grad' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: pp.maxpool_backward(G, np.zeros(2), S, 2, 2), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 1)"),
    (lambda: pp.maxpool_backward(G, A, (1, 4, 4), 2, 2), IndexError, "tuple index out of range"),
    (lambda: pp.maxpool_backward(read_only(G), read_only(A), (1, 4, 4), 2, 2), IndexError,
     "tuple index out of range"),
    (lambda: pp.maxpool_backward(G, A, (1, 4, 4, 2 ** 64), 2, 2), OverflowError, "int too big to convert"),
    (lambda: pp.maxpool_backward(G, A, (1, -4, 4, 2), 2, 2), ValueError, "negative dimensions are not allowed"),
    # the writable views: grad, then argmax
    (lambda: pp.maxpool_backward(read_only(G), read_only(A), S, 0, 0), ValueError,
     "buffer source array is read-only"),
    (lambda: pp.maxpool_backward(G, read_only(A), S, 0, 0), ValueError, "buffer source array is read-only"),
    # own limits
    (lambda: pp.maxpool_backward(G, A, S, 0, 0), ValueError, "stride must be at least 1"),
    (lambda: pp.maxpool_backward(G, A, S, 0, 2), ValueError, "k must be at least 1"),
    (lambda: pp.maxpool_backward(G, A, (2, 4, 4, 2), 2, 2), ValueError, "grad has the wrong shape"),
    (lambda: pp.maxpool_backward(G, A, (1, 4, 4, 3), 2, 2), ValueError, "grad has the wrong shape"),
    (lambda: pp.maxpool_backward(G, A, (1, 3, 4, 2), 2, 2), ValueError, "grad has the wrong shape"),
    (lambda: pp.maxpool_backward(G, A, (1, 4, 4, 2), 3, 2), ValueError, "grad has the wrong shape"),
    (lambda: pp.maxpool_backward(np.zeros((0, 2 ** 33, 1, 1)), np.zeros((0, 2 ** 33, 1, 1), np.int64),
                                 (0, 9, 9, 1), 2, 2 ** 31 - 1), ValueError, "grad has the wrong shape"),
    (lambda: pp.maxpool_backward(G, A[:, :1], S, 2, 2), ValueError, "argmax has the wrong shape"),
    (lambda: pp.maxpool_backward(G, A[..., :1], S, 2, 2), ValueError, "argmax has the wrong shape"),
    (lambda: pp.maxpool_backward(G, A - 1, S, 2, 2), ValueError, BAD_INDEX),
    (lambda: pp.maxpool_backward(G, A + 4, S, 2, 2), ValueError, BAD_INDEX),
    (lambda: pp.maxpool_backward(G, np.full_like(A, -2 ** 63), S, 2, 2), ValueError, BAD_INDEX),
    (lambda: pp.maxpool_backward(G, np.full_like(A, 2 ** 62), S, 2 ** 31 - 1, 1), ValueError,
     "grad has the wrong shape"),
])
def test_refusals_in_order(call, exc, msg):
    with raises(exc, msg):
        call()


@pytest.mark.parametrize("call", [
    lambda: pp.maxpool_forward(np.zeros((1, 4, 4, 2), np.float32), 2, 2),
    lambda: pp.maxpool_forward(np.zeros((1, 4, 4, 2), ">f8"), 2, 0),                    # before the stride
    lambda: pp.maxpool_backward(np.zeros((1, 2, 2, 2), np.float32), A, (), 2, 2),       # grad first
    lambda: pp.maxpool_backward(G, np.zeros((1, 2, 2, 2), np.int32), (), 2, 2),
    lambda: pp.maxpool_backward(G, np.zeros((1, 2, 2, 2), np.uint64), (), 2, 2),
    lambda: pp.maxpool_backward(G, np.zeros((1, 2, 2, 2), ">i8"), (), 2, 2),
    lambda: pp.maxpool_backward(G, np.zeros((1, 2, 2, 2)), (), 2, 2),
])
def test_element_type_refused(call):
    with dtype_refused():
        call()


def test_read_only_inputs_that_need_a_copy_are_accepted():
    X = np.random.default_rng(7).standard_normal((1, 4, 8, 2))
    out, argmax = pp.maxpool_forward(read_only(X)[:, :, ::2], 2, 2)
    np.testing.assert_array_equal(out, pool_reference(X[:, :, ::2], 2, 2)[0])
    grad = read_only(np.ones((1, 2, 4, 2)))[:, :, ::2]
    dX = pp.maxpool_backward(grad, read_only(np.concatenate([argmax, argmax], 3))[..., ::2], (1, 4, 4, 2), 2, 2)
    assert dX.sum() == 8.0


def test_a_bad_index_returns_nothing_and_leaves_the_inputs_alone():
    X = np.random.default_rng(8).standard_normal((1, 4, 4, 1))
    out, argmax = pp.maxpool_forward(X, 2, 2)
    argmax[0, 1, 1, 0] = 4
    grad = np.ones_like(out)
    keep = argmax.copy(), grad.copy()
    with raises(ValueError, BAD_INDEX):
        pp.maxpool_backward(grad, argmax, X.shape, 2, 2)
    np.testing.assert_array_equal(argmax, keep[0])
    np.testing.assert_array_equal(grad, keep[1])


def test_indices_rewritten_during_the_call_never_address_outside_the_result():
    # another thread flips the caller's argmax between valid and out-of-range
    # values (np.copyto runs without the interpreter lock): every call returns
    # the scatter of valid indices or refuses them; once the writer has
    # stopped on the valid indices, a call gives the bits of the call before
    rng = np.random.default_rng(9)
    shape = (4, 64, 64, 32)
    X = rng.standard_normal(shape)
    out, argmax = pp.maxpool_forward(X, 2, 2)
    good = argmax.copy()
    bad = np.where(rng.random(argmax.shape) < 0.5, -2 ** 40, 2 ** 40).astype(np.intp)
    grad = np.ones_like(out)
    before = pp.maxpool_backward(grad, argmax, shape, 2, 2)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            np.copyto(argmax, bad)
            np.copyto(argmax, good)

    t = threading.Thread(target=flip)
    t.start()
    outcomes = set()
    try:
        deadline = time.perf_counter() + 0.5
        while time.perf_counter() < deadline:
            try:
                dX = pp.maxpool_backward(grad, argmax, shape, 2, 2)
                assert dX.shape == shape
                outcomes.add("result")
            except ValueError as e:
                assert str(e) == BAD_INDEX
                outcomes.add("refused")
    finally:
        stop.set()
        t.join()
    assert outcomes
    np.testing.assert_array_equal(argmax, good)
    same_bits(pp.maxpool_backward(grad, argmax, shape, 2, 2), before)


def test_lock_held_throughout():
    X = np.random.default_rng(10).standard_normal((64, 64, 64, 16))
    elapsed, share = lockout_share(lambda: pp.maxpool_forward(X, 3, 1))
    assert share > 0.5, (elapsed, share)
