"""Calls made while another thread rewrites the caller's arrays (np.copyto
on arrays of a few thousand elements runs without the interpreter lock)."""
import threading
import time

import numpy as np


def call_while_rewritten(call, pairs, seconds=0.4, expected=(ValueError,)):
    """Runs call() repeatedly for `seconds` while another thread copies each
    (target, source_a, source_b) pair's sources into the target in turn.
    Each call returns or raises one of `expected`; returns the number of
    calls made."""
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
    return calls
