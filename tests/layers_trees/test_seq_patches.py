"""zephalux.accel._seq_patches: im2col1d and col2im1d, against
sliding_window_view and np.add.at."""
import inspect
import traceback

import numpy as np
import pytest
from conftest import misaligned
from numpy.lib.stride_tricks import sliding_window_view
from patch_testing import bits, dtype_refused, raises, read_only

from zephalux.accel import _patch_pooling as pp
from zephalux.accel import _seq_patches as sp

PATH = "zephalux.accel._seq_patches"


def out_steps(T, k, stride, pad):
    return int((T + 2 * pad - k) / stride) + 1


def im2col1d_reference(X, k, stride, pad):
    N, T, C = X.shape
    OT = out_steps(T, k, stride, pad)
    if k == 0:
        return np.empty((N * OT, 0)), OT
    Xp = np.pad(X, ((0, 0), (pad, pad), (0, 0))) if pad > 0 else X
    win = sliding_window_view(Xp, k, axis=1)[:, :(OT - 1) * stride + 1:stride]   # (N, OT, C, k)
    return win.transpose(0, 1, 3, 2).reshape(N * OT, k * C), OT


def col2im1d_reference(cols, shape, k, stride, pad):
    N, T, C = shape
    OT = out_steps(T, k, stride, pad)
    acc = np.zeros((N, T + 2 * pad, C))
    n, t, j = np.meshgrid(np.arange(N), np.arange(OT), np.arange(k), indexing="ij")
    vals = cols[:N * OT, :k * C].reshape(N, OT, k, C)
    np.add.at(acc, (n, t * stride + j), vals)
    return acc[:, pad:-pad] if pad > 0 else acc


# (shape, kernel_size, stride, pad)
GEOMETRIES = [
    ((2, 10, 3), 3, 1, 1),
    ((2, 10, 3), 3, 2, 0),       # OT = 4: the last step is in no window
    ((1, 5, 2), 3, 1, -1),       # negative pad: one window over steps 0..2
    ((2, 7, 1), 2, 9, 0),
    ((1, 4, 2), 3, 1, 3),
    ((0, 6, 2), 2, 1, 1),
    ((2, 6, 0), 2, 1, 0),
    ((1, 6, 2), 0, 1, 0),        # zero columns
    ((1, 1, 1), 1, 1, 0),
]


def test_module_registration_and_metadata():
    assert sp.__name__ == PATH
    assert sp.__doc__ == "Kernels for one-dimensional convolution packing and unpacking."
    assert sp.np is np
    names = [k for k, v in vars(sp).items() if callable(v) and getattr(v, "__module__", None) == PATH]
    assert names == ["im2col1d", "col2im1d"]
    for fn, params in ((sp.im2col1d, ["X", "kernel_size", "stride", "pad"]),
                       (sp.col2im1d, ["cols", "shape", "kernel_size", "stride", "pad"])):
        assert fn.__doc__ is None and fn.__defaults__ == (1, 0)
        assert list(inspect.signature(fn).parameters) == params
    with pytest.raises(Exception) as info:
        sp.col2im1d(np.zeros((1, 1)), (1, 1), 1)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"{PATH}.col2im1d"


@pytest.mark.parametrize("shape, k, stride, pad", GEOMETRIES)
def test_im2col1d_matches_sliding_windows_bit_for_bit(shape, k, stride, pad):
    X = np.random.default_rng(sum(shape)).standard_normal(shape)
    X.flat[::5] = np.nan
    X.flat[2::5] = -0.0
    cols, OT = sp.im2col1d(X, k, stride, pad)
    want, wOT = im2col1d_reference(X, k, stride, pad)
    assert OT == wOT and type(OT) is int
    assert cols.dtype == np.float64 and cols.flags.c_contiguous and cols.shape == want.shape
    np.testing.assert_array_equal(bits(cols), bits(want))


@pytest.mark.parametrize("shape, k, stride, pad", GEOMETRIES)
def test_col2im1d_matches_add_at(shape, k, stride, pad):
    OT = out_steps(shape[1], k, stride, pad)
    cols = np.random.default_rng(3).integers(-8, 9, (shape[0] * OT, k * shape[2])).astype(float)
    got = sp.col2im1d(cols, shape, k, stride, pad)
    want = col2im1d_reference(cols, shape, k, stride, pad)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_same_windows_as_the_two_dimensional_form():
    # a sequence batch is an image batch of one row
    rng = np.random.default_rng(4)
    X = rng.standard_normal((3, 11, 4))
    cols, OT = sp.im2col1d(X, 3, 2)
    cols2, OH, OW = pp.im2col(X[:, None], 1, 3, 2)
    assert (OH, OW) == (1, OT)
    np.testing.assert_array_equal(cols, cols2)
    Y = rng.integers(-4, 5, cols.shape).astype(float)
    np.testing.assert_array_equal(sp.col2im1d(Y, X.shape, 3, 2), pp.col2im(Y, (3, 1, 11, 4), 1, 3, 2)[:, 0])


def test_adjoint_and_window_counts():
    rng = np.random.default_rng(5)
    X = rng.integers(-5, 6, (2, 9, 3)).astype(float)
    cols, OT = sp.im2col1d(X, 3, 1, 1)
    Y = rng.integers(-5, 6, cols.shape).astype(float)
    assert np.vdot(cols, Y) == np.vdot(X, sp.col2im1d(Y, X.shape, 3, 1, 1))
    # interior steps are in 3 windows, the first and last in 2
    back = sp.col2im1d(cols, X.shape, 3, 1, 1)
    np.testing.assert_array_equal(back, X * np.array([2] + [3] * 7 + [2])[None, :, None])
    # pad = 1, stride 1: the first window's first C columns are the zero padding
    assert OT == 9 and not cols[0, :3].any() and not cols[9, :3].any()


@pytest.mark.parametrize("layout", ["fortran", "reversed", "misaligned", "strided"])
def test_any_layout(layout):
    base = np.random.default_rng(6).standard_normal((2, 8, 3))
    X = {"fortran": lambda: np.asfortranarray(base), "reversed": lambda: base[:, ::-1].copy()[:, ::-1],
         "misaligned": lambda: misaligned(base), "strided": lambda: np.repeat(base, 2, axis=1)[:, ::2]}[layout]()
    for pad in (0, 2):
        cols, OT = sp.im2col1d(X, 3, 2, pad)
        np.testing.assert_array_equal(cols, im2col1d_reference(base, 3, 2, pad)[0])
        Y = {"fortran": np.asfortranarray, "reversed": lambda a: a[::-1].copy()[::-1], "misaligned": misaligned,
             "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2]}[layout](cols)
        np.testing.assert_array_equal(sp.col2im1d(Y, base.shape, 3, 2, pad), col2im1d_reference(cols, base.shape,
                                                                                                 3, 2, pad))


def test_col2im1d_results():
    out = sp.col2im1d(np.ones((2 * 6, 2 * 3)), (2, 5, 3), 2, 1, 1)
    assert out.shape == (2, 5, 3) and not out.flags.c_contiguous
    assert out.base.shape == (2, 7, 3) and out.base[:, 0].sum() == 6.0
    whole = sp.col2im1d(np.ones((1, 3)), [1, 5, 1, "fourth item never read"], 3, 1, -1)
    assert whole.shape == (1, 3, 1) and whole.base is None
    np.testing.assert_array_equal(sp.col2im1d(np.ones((4, 0)), (1, 3, 2), 0), np.zeros((1, 3, 2)))


X3 = np.zeros((1, 5, 2))


@pytest.mark.parametrize("call, exc, msg", [
    (lambda: sp.im2col1d(X3), TypeError, "im2col1d() takes at least 2 positional arguments (1 given)"),
    (lambda: sp.im2col1d(X3, 1, 1, 0, 0), TypeError, "im2col1d() takes at most 4 positional arguments (5 given)"),
    (lambda: sp.col2im1d(X3, (1,)), TypeError, "col2im1d() takes at least 3 positional arguments (2 given)"),
    (lambda: sp.col2im1d(X3, (1,), 1, 1, 0, 0), TypeError,
     "col2im1d() takes at most 5 positional arguments (6 given)"),
    (lambda: sp.im2col1d(None, 1, "1"), TypeError, "an integer is required"),
    (lambda: sp.im2col1d(None, 2 ** 31, "1"), OverflowError, "Python int too large to convert to C int"),
    (lambda: sp.im2col1d(None, 1), TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: sp.im2col1d(np.zeros((1, 5, 2, 1)), 1), ValueError,
     "Buffer has wrong number of dimensions (expected 3, got 4)"),
    (lambda: sp.col2im1d([[0.0]], (1, 1, 1), 1), TypeError,
     "Argument 'cols' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: sp.col2im1d(read_only(np.zeros((1, 1))), (1, 1), 1), IndexError, "tuple index out of range"),
    (lambda: sp.col2im1d(np.zeros((1, 1)), (1, 1.5, None), 1), TypeError, "an integer is required"),
    (lambda: sp.im2col1d(X3, 9, 0), ValueError, "stride must be at least 1"),
    (lambda: sp.im2col1d(X3, 6), ValueError, "kernel_size must lie between 0 and T + 2*pad"),
    (lambda: sp.im2col1d(X3, -1, 1, 3), ValueError, "kernel_size must lie between 0 and T + 2*pad"),
    (lambda: sp.im2col1d(X3, 0, 1, -3), ValueError, "kernel_size must lie between 0 and T + 2*pad"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (1, 5, 2), 1, 0), ValueError, "stride must be at least 1"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (1, 5, 2), 6), ValueError,
     "kernel_size must lie between 0 and T + 2*pad"),
    (lambda: sp.col2im1d(np.zeros((4, 2)), (1, 5, 2), 1), ValueError, "cols has the wrong shape"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (1, 5, 2), 2), ValueError, "cols has the wrong shape"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (2 ** 62, 5, 2), 1), ValueError, "cols has the wrong shape"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (1, 5, -2), 1), ValueError, "negative dimensions are not allowed"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (1, 1, 2), 7, 1, -1), ValueError, "negative dimensions are not allowed"),
    (lambda: sp.col2im1d(np.zeros((5, 2)), (1, 2 ** 63 - 2, 2), 1, 1, 1), MemoryError, ""),
    (lambda: sp.col2im1d(read_only(np.zeros((5, 2))), (1, 5, 2), 1), ValueError,
     "buffer source array is read-only"),
    (lambda: sp.im2col1d(read_only(X3), 1), ValueError, "buffer source array is read-only"),
])
def test_refusals_in_order(call, exc, msg):
    with raises(exc, msg):
        call()


@pytest.mark.parametrize("call", [
    lambda: sp.im2col1d(np.zeros((1, 5, 2), np.float32), 1),
    lambda: sp.im2col1d(np.zeros((1, 5, 2), ">f8"), 9, 0),
    lambda: sp.col2im1d(np.zeros((1, 1), np.int64), (), 1),
])
def test_element_type_refused(call):
    with dtype_refused():
        call()


def test_read_only_inputs_that_are_copied_are_accepted():
    X = read_only(np.arange(10.0).reshape(1, 5, 2))
    np.testing.assert_array_equal(sp.im2col1d(X, 2, 1, 1)[0], im2col1d_reference(np.array(X), 2, 1, 1)[0])
    np.testing.assert_array_equal(sp.im2col1d(X[:, ::2], 2)[0], im2col1d_reference(np.array(X)[:, ::2], 2, 1, 0)[0])
