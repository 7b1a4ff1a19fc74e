"""Calls made while another thread rewrites the caller's arrays, and the check
that once the writer has stopped a call gives the bits of a call made before."""
import threading
import time

import numpy as np


def same_bits(got, want):
    """The same result bit for bit: arrays of one dtype and shape with the same
    bytes, floats with the same bits, tuples and lists of such item by item."""
    if isinstance(want, (tuple, list)):
        assert type(got) is type(want) and len(got) == len(want), (got, want)
        for g, w in zip(got, want):
            same_bits(g, w)
    elif isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and (got.dtype, got.shape) == (want.dtype, want.shape)
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()
    elif isinstance(want, float):
        assert isinstance(got, float) and np.float64(got).tobytes() == np.float64(want).tobytes()
    else:
        assert got == want


def call_while_rewritten(call, pairs, seconds=0.4, expected=(ValueError,)):
    """Runs call() repeatedly for `seconds` while another thread copies each
    (target, source_a, source_b) pair's sources into the target in turn
    (np.copyto on arrays of a few thousand elements runs without the
    interpreter lock). Each call returns or raises one of `expected`; none is
    required to return. The targets must hold source_b's values before the
    race; they are given them again once the writer has stopped, and a call
    then gives the bits of the call made before the writer started. Returns
    the number of calls made during the race."""
    before = call()
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            for target, a, _ in pairs:
                np.copyto(target, a)
            for target, _, b in pairs:
                np.copyto(target, b)

    thread = threading.Thread(target=rewrite)
    thread.start()
    calls = 0
    try:
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            try:
                call()
            except expected:
                pass
            calls += 1
    finally:
        stop.set()
        thread.join()
    for target, _, b in pairs:
        np.copyto(target, b)
    same_bits(call(), before)
    return calls
