"""zephalux.accel._patch_pooling: the module, im2col and col2im, against
sliding_window_view and np.add.at."""
import inspect
import traceback

import numpy as np
import pytest
from conftest import AlteredNumPy, misaligned
from numpy.lib.stride_tricks import sliding_window_view
from patch_testing import bits, dtype_refused, raises, read_only

from zephalux.accel import _patch_pooling as pp

PATH = "zephalux.accel._patch_pooling"


# ---- references -------------------------------------------------------------------

def padded(X, pad):
    return np.pad(X, ((0, 0), (pad, pad), (pad, pad), (0, 0))) if pad > 0 else X


def extents(shape, kh, kw, stride, pad):
    _, H, W, _ = shape
    return int((H + 2 * pad - kh) / stride) + 1, int((W + 2 * pad - kw) / stride) + 1


def windows_index(shape, kh, kw, stride, pad):
    """(sample, row, column) of X_pad for every cols element but the channel:
    arrays of shape (N*OH*OW, kh*kw) each."""
    N = shape[0]
    OH, OW = extents(shape, kh, kw, stride, pad)
    n, oh, ow, i, j = np.meshgrid(np.arange(N), np.arange(OH), np.arange(OW), np.arange(kh), np.arange(kw),
                                  indexing="ij")
    rows = (N * OH * OW, kh * kw)
    return n.reshape(rows), (oh * stride + i).reshape(rows), (ow * stride + j).reshape(rows)


def im2col_reference(X, kh, kw, stride, pad):
    Xp = padded(X, pad)
    OH, OW = extents(X.shape, kh, kw, stride, pad)
    C = X.shape[3]
    if kh == 0 or kw == 0:
        return np.empty((X.shape[0] * OH * OW, 0)), OH, OW
    view = sliding_window_view(Xp, (kh, kw), axis=(1, 2))[:, :(OH - 1) * stride + 1:stride,
                                                         :(OW - 1) * stride + 1:stride]
    return view.transpose(0, 1, 2, 4, 5, 3).reshape(X.shape[0] * OH * OW, kh * kw * C), OH, OW


def col2im_reference(cols, shape, kh, kw, stride, pad):
    N, H, W, C = shape
    acc = np.zeros((N, H + 2 * pad, W + 2 * pad, C))
    n, r, c = windows_index(shape, kh, kw, stride, pad)
    rows = n.shape[0]
    vals = cols[:rows, :kh * kw * C].reshape(rows, kh * kw, C)
    np.add.at(acc, (n, r, c), vals)
    return acc[:, pad:-pad, pad:-pad, :] if pad > 0 else acc


# (shape, kh, kw, stride, pad)
GEOMETRIES = [
    ((2, 5, 6, 3), 3, 3, 1, 1),        # same-size output
    ((2, 5, 6, 3), 2, 3, 2, 0),
    ((1, 6, 6, 2), 3, 3, 2, 0),        # H - kh not a multiple of stride: the last row is in no window
    ((1, 5, 5, 2), 3, 3, 1, -1),       # negative pad: windows from (0, 0), no cropping
    ((2, 4, 7, 1), 2, 2, 9, 0),        # stride beyond the span: one window row
    ((1, 3, 4, 2), 3, 4, 1, 2),        # padding wider than the kernel reach
    ((2, 4, 4, 3), 4, 4, 1, 0),        # one window covering the image
    ((0, 4, 4, 3), 2, 2, 1, 1),        # no samples
    ((2, 4, 4, 0), 2, 2, 1, 0),        # no channels
    ((1, 4, 5, 2), 0, 2, 1, 0),        # kh = 0: zero columns
    ((1, 4, 5, 2), 2, 0, 1, 1),
    ((1, 1, 1, 1), 1, 1, 1, 0),
]


# ---- the module -------------------------------------------------------------------

def test_module_registration_and_metadata():
    assert pp.__name__ == PATH
    assert pp.__doc__ == "Accelerated convolution and max-pooling helpers."
    assert pp.np is np
    names = [k for k, v in vars(pp).items() if callable(v) and getattr(v, "__module__", None) == PATH]
    assert names == ["im2col", "col2im", "maxpool_forward", "maxpool_backward"]
    params = {"im2col": ["X", "kh", "kw", "stride", "pad"], "col2im": ["cols", "shape", "kh", "kw", "stride", "pad"],
              "maxpool_forward": ["X", "k", "stride"], "maxpool_backward": ["grad", "argmax", "shape", "k", "stride"]}
    for name, expect in params.items():
        fn = getattr(pp, name)
        assert fn.__name__ == fn.__qualname__ == name
        assert fn.__doc__ is None
        sig = inspect.signature(fn)
        assert list(sig.parameters) == expect
        assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert pp.im2col.__defaults__ == pp.col2im.__defaults__ == (1, 0)
    assert pp.maxpool_forward.__defaults__ is None and pp.maxpool_backward.__defaults__ is None


@pytest.mark.parametrize("call, name", [
    (lambda: pp.im2col(np.zeros((1, 2, 2, 1)), 3, 3), "im2col"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 1), 1, 1), "col2im"),
    (lambda: pp.maxpool_forward(None, 1, 1), "maxpool_forward"),
    (lambda: pp.maxpool_backward(np.zeros((1, 1, 1, 1)), np.zeros((1, 1, 1, 1), np.int64), (1, 1, 1, 1), 0, 1),
     "maxpool_backward"),
])
def test_traceback_names_the_function_by_dotted_path(call, name):
    with pytest.raises(Exception) as info:
        call()
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"{PATH}.{name}"


# ---- im2col -----------------------------------------------------------------------

@pytest.mark.parametrize("shape, kh, kw, stride, pad", GEOMETRIES)
def test_im2col_matches_sliding_windows_bit_for_bit(shape, kh, kw, stride, pad):
    rng = np.random.default_rng(sum(shape) + kh + kw)
    X = rng.standard_normal(shape)
    X.flat[::7] = np.nan
    X.flat[1::7] = -0.0
    cols, OH, OW = pp.im2col(X, kh, kw, stride, pad)
    want, wOH, wOW = im2col_reference(X, kh, kw, stride, pad)
    assert (OH, OW) == (wOH, wOW) and type(OH) is int and type(OW) is int
    assert cols.dtype == np.float64 and cols.flags.c_contiguous
    assert cols.shape == (shape[0] * OH * OW, kh * kw * shape[3])
    np.testing.assert_array_equal(bits(cols), bits(want))


@pytest.mark.parametrize("layout", ["transposed", "reversed", "misaligned", "channel-strided"])
def test_im2col_reads_any_layout(layout):
    rng = np.random.default_rng(1)
    base = rng.standard_normal((2, 5, 6, 3))
    X = {"transposed": lambda: np.asfortranarray(base),
         "reversed": lambda: base[::-1, :, ::-1].copy()[::-1, :, ::-1],
         "misaligned": lambda: misaligned(base),
         "channel-strided": lambda: np.repeat(base, 2, axis=3)[..., ::2]}[layout]()
    np.testing.assert_array_equal(X, base)
    for pad in (0, 1):
        np.testing.assert_array_equal(pp.im2col(X, 3, 2, 1, pad)[0], im2col_reference(base, 3, 2, 1, pad)[0])


def test_im2col_reads_the_callers_array_when_no_copy_is_needed(monkeypatch):
    X = np.arange(2 * 3 * 3 * 2, dtype=float).reshape(2, 3, 3, 2)
    seen = []

    class Spy:
        def __getattr__(self, attr):
            fn = getattr(np, attr)
            if attr == "ascontiguousarray":
                def spy(a, dtype=None):
                    out = fn(a, dtype=dtype)
                    seen.append(out is X)
                    return out
                return spy
            return fn

    monkeypatch.setattr(pp, "np", Spy())
    cols, OH, OW = pp.im2col(X, 2, 2)
    assert seen == [True] and (OH, OW) == (2, 2)
    np.testing.assert_array_equal(cols[0], X[0, :2, :2].ravel())


@pytest.mark.parametrize("kwargs, expect", [
    ({"stride": 2.5}, (2, 0)),           # floats truncate toward zero
    ({"stride": np.int8(2)}, (2, 0)),
    ({"pad": True}, (1, 1)),
    ({"pad": -0.9}, (1, 0)),
])
def test_integer_parameters_convert(kwargs, expect):
    X = np.random.default_rng(2).standard_normal((1, 5, 5, 2))
    stride, pad = expect
    got = pp.im2col(X=X, kh=3, kw=True, **kwargs)
    want = im2col_reference(X, 3, 1, stride, pad)
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1:] == want[1:]


def test_im2col_read_only_input():
    X = read_only(np.ones((1, 3, 3, 1)))
    # pad <= 0 and a C-contiguous float64 X: the copy loop's writable view is X itself
    for pad in (0, -1):
        with raises(ValueError, "buffer source array is read-only"):
            pp.im2col(X, 1, 1, 1, pad)
    # padded, or needing a contiguous copy: accepted
    assert pp.im2col(X, 1, 1, 1, 1)[0].shape == (25, 1)
    assert pp.im2col(read_only(np.ones((1, 3, 6, 1)))[:, :, ::2], 1, 1)[0].shape == (9, 1)


# ---- col2im -----------------------------------------------------------------------

@pytest.mark.parametrize("shape, kh, kw, stride, pad", GEOMETRIES)
def test_col2im_matches_add_at(shape, kh, kw, stride, pad):
    OH, OW = extents(shape, kh, kw, stride, pad)
    cols = np.random.default_rng(3).integers(-8, 9, (shape[0] * OH * OW, kh * kw * shape[3])).astype(float)
    got = pp.col2im(cols, shape, kh, kw, stride, pad)
    want = col2im_reference(cols, shape, kh, kw, stride, pad)
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("shape, kh, kw, stride, pad", [g for g in GEOMETRIES if g[1] and g[2]])
def test_im2col_and_col2im_are_adjoint(shape, kh, kw, stride, pad):
    rng = np.random.default_rng(4)
    X = rng.integers(-5, 6, shape).astype(float)
    cols, OH, OW = pp.im2col(X, kh, kw, stride, pad)
    Y = rng.integers(-5, 6, cols.shape).astype(float)
    back = pp.col2im(Y, shape, kh, kw, stride, pad)
    if pad < 0:  # the result keeps the unpadded, uncropped extent
        X = X[:, :back.shape[1], :back.shape[2]]
    assert np.vdot(cols, Y) == np.vdot(X, back)


def test_col2im_of_ones_counts_the_windows_covering_each_pixel():
    counts = pp.col2im(np.ones((16, 9)), (1, 4, 4, 1), 3, 3, 1, 1)[0, :, :, 0]
    np.testing.assert_array_equal(counts, [[4, 6, 6, 4], [6, 9, 9, 6], [6, 9, 9, 6], [4, 6, 6, 4]])
    # H = 6, kh = 3, stride = 2: the last row and column are in no window
    X = np.random.default_rng(5).standard_normal((1, 6, 6, 2))
    back = pp.col2im(pp.im2col(X, 3, 3, 2)[0], X.shape, 3, 3, 2)
    assert not back[:, 5].any() and not back[:, :, 5].any()
    counts = pp.col2im(np.ones((4, 18)), X.shape, 3, 3, 2)
    np.testing.assert_array_equal(counts[0, :, :, 0], np.outer([1, 1, 2, 1, 1, 0], [1, 1, 2, 1, 1, 0]))
    np.testing.assert_array_equal(back, X * counts)


def test_col2im_sums_start_at_positive_zero_in_row_order():
    # -0.0 terms only: a sum that starts at +0.0 stays +0.0
    cols = np.array([[-0.0, -0.0], [-0.0, -0.0]])
    out = pp.col2im(cols, (1, 1, 3, 1), 1, 2, 1, 0)[0, 0, :, 0]
    assert np.signbit(out).tolist() == [False, False, False]
    # pixel 2 takes 1e16 (row 0), 1.0 (row 1), -1e16 (row 2), in that order
    cols = np.array([[0.0, 0.0, 1e16], [0.0, 1.0, 0.0], [-1e16, 0.0, 0.0]])
    out = pp.col2im(cols, (1, 1, 5, 1), 1, 3, 1, 0)[0, 0, :, 0]
    in_row_order = ((0.0 + 1e16) + 1.0) + -1e16
    assert in_row_order != ((0.0 + 1e16) + -1e16) + 1.0
    np.testing.assert_array_equal(out, [0.0, 0.0, in_row_order, 0.0, 0.0])


def test_col2im_padded_result_is_a_view_of_the_accumulator():
    cols = np.ones((2 * 4 * 5, 2 * 2 * 2))
    out = pp.col2im(cols, (2, 3, 4, 2), 2, 2, 1, 1)
    assert out.shape == (2, 3, 4, 2) and not out.flags.c_contiguous and out.flags.writeable
    base = out.base
    assert base.shape == (2, 5, 6, 2) and base.flags.c_contiguous and out.strides == base.strides
    # the border sums are in the base only
    assert base[:, 0].sum() > 0
    out[0, 0, 0, 0] = 123.0
    assert base[0, 1, 1, 0] == 123.0
    # pad <= 0 returns the whole accumulator, smaller than shape for a negative pad
    whole = pp.col2im(np.ones((1, 9)), (1, 5, 5, 1), 3, 3, 1, -1)
    assert whole.shape == (1, 3, 3, 1) and whole.base is None and whole.flags.c_contiguous


def test_col2im_ignores_extra_rows_and_columns_and_reads_any_strides():
    rng = np.random.default_rng(6)
    cols = rng.integers(-9, 9, (40, 30)).astype(float)
    want = col2im_reference(cols, (1, 4, 4, 2), 2, 3, 1, 0)
    np.testing.assert_array_equal(pp.col2im(cols, (1, 4, 4, 2), 2, 3), want)
    np.testing.assert_array_equal(pp.col2im(np.asfortranarray(cols), (1, 4, 4, 2), 2, 3), want)
    np.testing.assert_array_equal(pp.col2im(misaligned(cols), (1, 4, 4, 2), 2, 3), want)
    strided = np.repeat(cols, 2, axis=1)[:, ::2]
    np.testing.assert_array_equal(pp.col2im(strided, (1, 4, 4, 2), 2, 3), want)


class Items:
    """An indexable shape that records which items were read."""

    def __init__(self, *items):
        self.items = items
        self.read = []

    def __getitem__(self, k):
        self.read.append(k)
        if k >= len(self.items):
            raise IndexError("short shape")
        return self.items[k]


@pytest.mark.parametrize("shape", [
    [1, 3, 3, 2], (1, 3, 3, 2, "never read"), np.array([1, 3, 3, 2]), (np.int64(1), 3.7, 3.2, True + True),
    {0: 1, 1: 3, 2: 3, 3: 2},
])
def test_col2im_shape_items_convert(shape):
    cols = np.arange(4 * 8, dtype=float).reshape(4, 8)
    np.testing.assert_array_equal(pp.col2im(cols, shape, 2, 2), col2im_reference(cols, (1, 3, 3, 2), 2, 2, 1, 0))


def test_col2im_reads_four_shape_items_in_order():
    shape = Items(1, 2, 2, 1, "fifth")
    pp.col2im(np.ones((1, 4)), shape, 2, 2)
    assert shape.read == [0, 1, 2, 3]
    short = Items(1, 2)
    with raises(IndexError, "short shape"):
        pp.col2im(np.ones((1, 4)), short, 2, 2)
    assert short.read == [0, 1, 2]


# ---- refusals ---------------------------------------------------------------------

X4 = np.zeros((1, 3, 3, 1))
F32 = np.zeros((1, 3, 3, 1), np.float32)


@pytest.mark.parametrize("call, exc, msg", [
    # argument binding
    (lambda: pp.im2col(X4, 1), TypeError, "im2col() takes at least 3 positional arguments (2 given)"),
    (lambda: pp.im2col(X4, 1, 1, 1, 0, 0), TypeError, "im2col() takes at most 5 positional arguments (6 given)"),
    (lambda: pp.col2im(X4, (1,), 1), TypeError, "col2im() takes at least 4 positional arguments (3 given)"),
    (lambda: pp.im2col(X4, 1, 1, k=1), TypeError, "im2col() got an unexpected keyword argument 'k'"),
    (lambda: pp.im2col(X4, 1, 1, kh=1), TypeError, "im2col() got multiple values for keyword argument 'kh'"),
    # the integers, in parameter order, before the array is looked at
    (lambda: pp.im2col(None, "1", 1), TypeError, "an integer is required"),
    (lambda: pp.im2col(None, 1, 1, 1, None), TypeError, "an integer is required"),
    (lambda: pp.im2col(None, 1, 2 ** 31, "x"), OverflowError, "Python int too large to convert to C int"),
    (lambda: pp.col2im(None, None, 1, 1, 1.5, -2 ** 31 - 1), OverflowError,
     "Python int too large to convert to C int"),
    # the array's type, then its buffer
    (lambda: pp.im2col(None, 1, 1), TypeError,
     "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: pp.im2col(X4.tolist(), 1, 1), TypeError,
     "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: pp.im2col(np.zeros((3, 3, 1)), 1, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 3)"),
    (lambda: pp.im2col(np.zeros((3, 3, 1), np.float32), 1, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 3)"),
    (lambda: pp.col2im(None, None, 1, 1), TypeError,
     "Argument 'cols' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: pp.col2im(np.zeros(4), None, 1, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    # then the shape items (before a read-only cols is refused)
    (lambda: pp.col2im(read_only(np.zeros((1, 1))), (1, 1, 1), 1, 1), IndexError, "tuple index out of range"),
    (lambda: pp.col2im(np.zeros((1, 1)), None, 1, 1), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, "1", 1, 1), 1, 1), TypeError, "an integer is required"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 2 ** 63, 1, 1), 1, 1), OverflowError,
     "int too big to convert"),
    # own limits: stride, kh, kw, then the size of cols
    (lambda: pp.im2col(X4, 9, 9, 0), ValueError, "stride must be at least 1"),
    (lambda: pp.im2col(X4, 4, 9), ValueError, "kh must lie between 0 and H + 2*pad"),
    (lambda: pp.im2col(X4, -1, 1), ValueError, "kh must lie between 0 and H + 2*pad"),
    (lambda: pp.im2col(X4, 3, 6, 1, 1), ValueError, "kw must lie between 0 and W + 2*pad"),
    (lambda: pp.im2col(X4, 1, 1, 1, -2), ValueError, "kh must lie between 0 and H + 2*pad"),
    (lambda: pp.col2im(np.zeros((9, 1)), (1, 3, 3, 1), 1, 1, -1), ValueError, "stride must be at least 1"),
    (lambda: pp.col2im(np.zeros((9, 1)), (1, 3, 3, 1), 4, 1), ValueError, "kh must lie between 0 and H + 2*pad"),
    (lambda: pp.col2im(np.zeros((9, 1)), (1, 3, 3, 1), 1, 6, 1, 1), ValueError,
     "kw must lie between 0 and W + 2*pad"),
    (lambda: pp.col2im(np.zeros((8, 1)), (1, 3, 3, 1), 1, 1), ValueError, "cols has the wrong shape"),
    (lambda: pp.col2im(np.zeros((1, 3)), (1, 3, 3, 1), 3, 2), ValueError, "cols has the wrong shape"),
    (lambda: pp.col2im(np.zeros((1, 1)), (2 ** 62, 3, 3, 1), 1, 1), ValueError, "cols has the wrong shape"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 3, 3, 2 ** 62), 2, 3), ValueError, "cols has the wrong shape"),
    # negative sizes are NumPy's to refuse
    (lambda: pp.col2im(np.zeros((1, 1)), (-1, 3, 3, 1), 9, 9), ValueError, "negative dimensions are not allowed"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 3, 3, -1), 9, 9), ValueError, "negative dimensions are not allowed"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 3, 3, 1), 9, 9, 1, -2), ValueError,
     "negative dimensions are not allowed"),
    # a padded extent past 64 bits sizes the accumulator
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 2 ** 63 - 1, 1, 1), 1, 1, 1, 1), MemoryError, ""),
    # the writable view of cols comes last
    (lambda: pp.col2im(read_only(np.zeros((9, 1))), (1, 3, 3, 1), 1, 1), ValueError,
     "buffer source array is read-only"),
    (lambda: pp.col2im(read_only(np.zeros((9, 2)))[:, ::2], (1, 3, 3, 1), 1, 1), ValueError,
     "buffer source array is read-only"),
])
def test_refusals_in_order(call, exc, msg):
    with raises(exc, msg):
        call()


@pytest.mark.parametrize("call", [
    lambda: pp.im2col(F32, 1, 1),
    lambda: pp.im2col(np.zeros((1, 3, 3, 1), ">f8"), 1, 1),
    lambda: pp.im2col(np.zeros((1, 3, 3, 1), np.int64), 1, 1, 0),      # before the stride check
    lambda: pp.col2im(np.zeros((1, 1), np.float32), (), 1, 1),          # before the shape items
])
def test_element_type_refused(call):
    with dtype_refused():
        call()


def test_im2col_sizes_past_64_bits_are_memory_errors():
    # zero-stride views whose padding takes N * OH * OW, then kh * kw * C, past
    # 64 bits: refused before NumPy is asked to pad them
    X = np.broadcast_to(np.zeros(1), (2 ** 19, 2 ** 20, 2 ** 20, 1))
    with raises(MemoryError, ""):
        pp.im2col(X, 1, 1, 1, 2 ** 30)
    X = np.broadcast_to(np.zeros(1), (1, 2 ** 20, 2 ** 20, 2 ** 19))
    with raises(MemoryError, ""):
        pp.im2col(X, 2 ** 31 - 1, 2 ** 31 - 1, 1, 2 ** 30)


def test_subclass_accepted():
    class Sub(np.ndarray):
        pass

    X = np.arange(9.0).reshape(1, 3, 3, 1).view(Sub)
    np.testing.assert_array_equal(pp.im2col(X, 3, 3)[0], np.arange(9.0)[None])


@pytest.mark.parametrize("function, replacement, call", [
    ("pad", lambda a, widths, mode: a, lambda: pp.im2col(np.ones((1, 3, 3, 1)), 3, 3, 1, 1)),
    ("ascontiguousarray", lambda a, dtype: np.ascontiguousarray(a[:, :2]),
     lambda: pp.im2col(np.ones((1, 3, 3, 1)), 3, 3)),
    ("ascontiguousarray", lambda a, dtype: np.ascontiguousarray(a[:, :, :1]),
     lambda: pp.maxpool_forward(np.ones((1, 3, 3, 1)), 2, 1)),
])
def test_arrays_from_a_replaced_numpy_are_not_overrun(monkeypatch, function, replacement, call):
    # NumPy is looked up through the module's np at the moment of use; an
    # array it hands back that is too small for the windows is refused
    monkeypatch.setattr(pp, "np", AlteredNumPy(**{function: replacement}))
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis [12]\)$"):
        call()
