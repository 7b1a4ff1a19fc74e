"""Patch extraction and max pooling (zephalux.accel._patch_pooling and
_seq_patches) against the NumPy a user would otherwise write:
sliding_window_view with a transpose and reshape for im2col, np.add.at into a
writable sliding_window_view of the padded accumulator for col2im and the
pooling backward pass, sliding_window_view max and argmax for pooling."""
import numpy as np

from harness import Case


def numpy_im2col(X, kh, kw, stride, pad):
    from numpy.lib.stride_tricks import sliding_window_view
    Xp = np.pad(X, ((0, 0), (pad, pad), (pad, pad), (0, 0)))
    win = sliding_window_view(Xp, (kh, kw), axis=(1, 2))[:, ::stride, ::stride]    # (N, OH, OW, C, kh, kw)
    N, OH, OW, C = win.shape[:4]
    return win.transpose(0, 1, 2, 4, 5, 3).reshape(N * OH * OW, kh * kw * C)


def numpy_col2im(cols, shape, kh, kw, stride, pad):
    from numpy.lib.stride_tricks import sliding_window_view
    N, H, W, C = shape
    acc = np.zeros((N, H + 2 * pad, W + 2 * pad, C))
    win = sliding_window_view(acc, (kh, kw), axis=(1, 2), writeable=True)[:, ::stride, ::stride]
    OH, OW = win.shape[1:3]
    np.add.at(win, (slice(None),) * 6, cols.reshape(N, OH, OW, kh, kw, C).transpose(0, 1, 2, 5, 3, 4))
    return acc[:, pad:-pad, pad:-pad] if pad > 0 else acc


def numpy_maxpool_forward(X, k, stride):
    from numpy.lib.stride_tricks import sliding_window_view
    win = sliding_window_view(X, (k, k), axis=(1, 2))[:, ::stride, ::stride]
    flat = win.reshape(win.shape[:4] + (k * k,))
    return flat.max(axis=-1), flat.argmax(axis=-1)


def numpy_maxpool_backward(grad, argmax, shape, k, stride):
    N, OH, OW, C = grad.shape
    dX = np.zeros(shape)
    n, oh, ow, c = np.ogrid[:N, :OH, :OW, :C]
    np.add.at(dX, (n, oh * stride + argmax // k, ow * stride + argmax % k, c), grad)
    return dX


def numpy_im2col1d(X, k, stride, pad):
    from numpy.lib.stride_tricks import sliding_window_view
    Xp = np.pad(X, ((0, 0), (pad, pad), (0, 0)))
    win = sliding_window_view(Xp, k, axis=1)[:, ::stride]                         # (N, OT, C, k)
    N, OT, C = win.shape[:3]
    return win.transpose(0, 1, 3, 2).reshape(N * OT, k * C)


def numpy_col2im1d(cols, shape, k, stride, pad):
    from numpy.lib.stride_tricks import sliding_window_view
    N, T, C = shape
    acc = np.zeros((N, T + 2 * pad, C))
    win = sliding_window_view(acc, k, axis=1, writeable=True)[:, ::stride]
    OT = win.shape[1]
    np.add.at(win, (slice(None),) * 4, cols.reshape(N, OT, k, C).transpose(0, 1, 3, 2))
    return acc[:, pad:-pad] if pad > 0 else acc


def cases():
    from zephalux.accel import _patch_pooling as pp
    from zephalux.accel import _seq_patches as sp

    rng = np.random.default_rng(0)
    X = rng.standard_normal((32, 32, 32, 16))
    cols, _, _ = pp.im2col(X, 3, 3, 1, 1)
    out, argmax = pp.maxpool_forward(X, 2, 2)
    grad = rng.standard_normal(out.shape)
    X1 = rng.standard_normal((32, 1000, 16))
    cols1, _ = sp.im2col1d(X1, 3, 1, 1)

    # the references agree with ours before anything is timed
    np.testing.assert_array_equal(numpy_im2col(X, 3, 3, 1, 1), cols)
    np.testing.assert_allclose(numpy_col2im(cols, X.shape, 3, 3, 1, 1), pp.col2im(cols, X.shape, 3, 3, 1, 1))
    np.testing.assert_array_equal(numpy_maxpool_forward(X, 2, 2)[1], argmax)
    np.testing.assert_array_equal(numpy_maxpool_backward(grad, argmax, X.shape, 2, 2),
                                  pp.maxpool_backward(grad, argmax, X.shape, 2, 2))
    np.testing.assert_array_equal(numpy_im2col1d(X1, 3, 1, 1), cols1)
    np.testing.assert_allclose(numpy_col2im1d(cols1, X1.shape, 3, 1, 1), sp.col2im1d(cols1, X1.shape, 3, 1, 1))

    size = "32x32x32x16"
    size1 = "32x1000x16"
    return [
        Case("im2col(X, 3, 3, 1, 1)", size, lambda: pp.im2col(X, 3, 3, 1, 1),
             {"numpy sliding_window_view+reshape": lambda: numpy_im2col(X, 3, 3, 1, 1)}),
        Case("col2im(cols, X.shape, 3, 3, 1, 1)", size, lambda: pp.col2im(cols, X.shape, 3, 3, 1, 1),
             {"numpy add.at on window view": lambda: numpy_col2im(cols, X.shape, 3, 3, 1, 1)}),
        Case("maxpool_forward(X, 2, 2)", size, lambda: pp.maxpool_forward(X, 2, 2),
             {"numpy sliding_window_view max/argmax": lambda: numpy_maxpool_forward(X, 2, 2)}),
        Case("maxpool_backward(grad, argmax, X.shape, 2, 2)", size,
             lambda: pp.maxpool_backward(grad, argmax, X.shape, 2, 2),
             {"numpy add.at": lambda: numpy_maxpool_backward(grad, argmax, X.shape, 2, 2)}),
        Case("im2col1d(X, 3, 1, 1)", size1, lambda: sp.im2col1d(X1, 3, 1, 1),
             {"numpy sliding_window_view+reshape": lambda: numpy_im2col1d(X1, 3, 1, 1)}),
        Case("col2im1d(cols, X.shape, 3, 1, 1)", size1, lambda: sp.col2im1d(cols1, X1.shape, 3, 1, 1),
             {"numpy add.at on window view": lambda: numpy_col2im1d(cols1, X1.shape, 3, 1, 1)}),
    ]
