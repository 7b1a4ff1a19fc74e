"""Inputs with no elements whose other extents are large: every call returns
at once with the result its loops would have given (shape, dtype, layout and
values), or refuses with the message it gives for any input, in the same
order. Such arrays cost no memory (np.empty with a zero extent, or a
zero-stride view), so a loop nest over their outer extents is all the time a
call spends."""
import time

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import _clearance_probe as cp
from zephalux.accel import _patch_pooling as pp
from zephalux.accel import _seq_patches as sq
from zephalux.accel import _split_finder as sf

# Large enough that walking the outer extents takes seconds.
B = 2048
F = 2 ** 22          # features of a node without samples
S = 2 ** 28          # samples of a node without features

NO_SPLIT = (None, None, None)
READ_ONLY = "buffer source array is read-only"


def empty(*shape, dtype=np.float64, writeable=True):
    a = np.empty(shape, dtype)
    a.flags.writeable = writeable
    return a


def ones_view(n, dtype=np.float64):
    """n ones through a zero stride: one element of memory."""
    return as_strided(np.ones(1, dtype), (n,), (0,))


POOLED = (B, B // 2, B // 2, 0)    # k = stride = 2 over (B, B, B, 0)


def backward(grad=POOLED, argmax=POOLED, shape=(B, B, B, 0), k=2, stride=2, writeable=True):
    return pp.maxpool_backward(empty(*grad, writeable=writeable), empty(*argmax, dtype=np.int64), shape, k, stride)


class Refused:
    def __init__(self, exc, msg):
        self.exc, self.msg = exc, msg


def assert_same(got, want):
    """Arrays: shape, dtype, C-contiguity and values; sequences item by item."""
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray)
        assert (got.shape, got.dtype) == (want.shape, want.dtype)
        assert got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)
    elif isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    else:
        assert got == want


CASES = [
    # ---- max pooling --------------------------------------------------------
    pytest.param(lambda: pp.maxpool_forward(empty(B, B, B, 0), 2, 2), (empty(*POOLED), empty(*POOLED, dtype=np.intp)),
                 id="maxpool_forward no channels"),
    # the checks around the allocations, in order: the stride, np.empty, k, the writable view
    pytest.param(lambda: pp.maxpool_forward(empty(B, B, B, 0), 2, 0),
                 Refused(ValueError, "stride must be at least 1"), id="maxpool_forward stride 0"),
    pytest.param(lambda: pp.maxpool_forward(empty(B, 1, B, 0), 3, 1),
                 Refused(ValueError, "negative dimensions are not allowed"), id="maxpool_forward OH < 0"),
    pytest.param(lambda: pp.maxpool_forward(empty(B, B, 1, 0), 2, 1),
                 Refused(ValueError, "k must lie between 1 and the image height and width"),
                 id="maxpool_forward k > W"),
    pytest.param(lambda: pp.maxpool_forward(empty(B, B, B, 0, writeable=False), 2, 2),
                 Refused(ValueError, READ_ONLY), id="maxpool_forward read-only X"),
    pytest.param(lambda: backward(), np.zeros((B, B, B, 0)), id="maxpool_backward no channels"),
    # no window column in grad, yet dX has elements: all zeros
    pytest.param(lambda: backward((4, 8, 0, 3), (4, 8, 0, 3), (4, 9, 1, 3), 2, 1), np.zeros((4, 9, 1, 3)),
                 id="maxpool_backward grad empty, dX not"),
    pytest.param(lambda: backward(writeable=False), Refused(ValueError, READ_ONLY),
                 id="maxpool_backward read-only grad"),
    pytest.param(lambda: backward(k=0), Refused(ValueError, "k must be at least 1"), id="maxpool_backward k 0"),
    pytest.param(lambda: backward(grad=(B, B, B, 0), argmax=(B, B, B, 0)),
                 Refused(ValueError, "grad has the wrong shape"), id="maxpool_backward windows past H"),
    pytest.param(lambda: backward(argmax=(B, B // 2, 1, 0)), Refused(ValueError, "argmax has the wrong shape"),
                 id="maxpool_backward short argmax"),
    # ---- patches --------------------------------------------------------------
    pytest.param(lambda: pp.im2col(empty(B, B, B, 0), 2, 2, 2),
                 (empty(B * (B // 2) ** 2, 0), B // 2, B // 2), id="im2col no channels"),
    pytest.param(lambda: pp.im2col(empty(B, B, B, 0, writeable=False), 2, 2, 2),
                 Refused(ValueError, READ_ONLY), id="im2col read-only X"),
    pytest.param(lambda: pp.col2im(empty(B * (B // 2) ** 2, 0), (B, B, B, 0), 2, 2, 2),
                 np.zeros((B, B, B, 0)), id="col2im no channels"),
    pytest.param(lambda: sq.im2col1d(empty(B * B, B, 0), 2, 2),
                 (empty(B * B * (B // 2), 0), B // 2), id="im2col1d no channels"),
    pytest.param(lambda: sq.col2im1d(empty(B * B * (B // 2), 0), (B * B, B, 0), 2, 2),
                 np.zeros((B * B, B, 0)), id="col2im1d no channels"),
    # ---- split search -----------------------------------------------------------
    # no sample and min_samples_leaf 0: the NaN base variance goes on to the search
    pytest.param(lambda: sf._best_split_regressor(empty(0, F), empty(0), 0), NO_SPLIT,
                 id="regressor no samples"),
    pytest.param(lambda: sf._best_split_classifier(empty(0, F), empty(0, dtype=np.int64), 0), NO_SPLIT,
                 id="classifier no samples"),
    pytest.param(lambda: sf._best_split_regressor(empty(S, 0), ones_view(S), 1), NO_SPLIT,
                 id="regressor no features"),
    pytest.param(lambda: sf._best_split_regressor(empty(0, F), empty(1), 0),
                 Refused(ValueError, "y must match the number of samples"), id="regressor y too long"),
    # ---- chain clearance ----------------------------------------------------------
    pytest.param(lambda: cp.chain_collision_details_batch(empty(0, 2 ** 40, 3), np.zeros(1, np.int8),
                                                          np.ones(1, np.int8), np.zeros((1, 7)), max_hits=2 ** 40),
                 (empty(0), empty(0, dtype=bool), empty(0, dtype=np.int8), empty(0, dtype=np.int64),
                  empty(0, dtype=np.int64), empty(0, dtype=np.int64), empty(0, dtype=bool),
                  empty(0, 2 ** 40, dtype=np.int8), empty(0, 2 ** 40, dtype=np.int64),
                  empty(0, 2 ** 40, dtype=np.int64), empty(0, 2 ** 40)),
                 id="collision details no samples"),
    pytest.param(lambda: cp.chain_clearance_batch(empty(0, 2 ** 40, 3), np.zeros(1, np.int8), np.ones(1, np.int8),
                                                  np.zeros((1, 7)), box_samples=1),
                 Refused(ValueError, "box_samples must be at least 2"), id="clearance box_samples 1"),
]


@pytest.mark.parametrize("call, want", CASES)
def test_empty_input_returns_at_once(call, want):
    # Processor time of the whole process, not wall time: a loaded machine
    # stretches the wall clock, not the work a call does.
    start = time.process_time()
    if isinstance(want, Refused):
        with pytest.raises(want.exc) as info:
            call()
        assert str(info.value) == want.msg
    else:
        got = call()
    assert time.process_time() - start < 1.0
    if not isinstance(want, Refused):
        assert_same(got, want)
