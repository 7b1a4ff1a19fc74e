"""Whether a call keeps other Python threads out while it runs: the measure
of whether it holds the interpreter lock.

A ticker thread sleeps a millisecond, takes the interpreter lock to note the
time, and sleeps again. While a call holds the lock the ticker cannot note
anything; while the call has released it, the ticker notes the time about
every millisecond, delayed only by the scheduler. A thread that mostly sleeps
is woken within milliseconds even when busy processes load every core, so the
longest gap between its notes separates the two cases on a quiet and on a
busy machine alike: near the whole call when the lock is held, a few
milliseconds when it is released. The probed call should last some 100 ms or
more, so that the scheduler's delays stay small beside it."""
import collections
import contextlib
import itertools
import sys
import threading
import time


class _Ticker:
    def __init__(self):
        self.stamps = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        stamps, stop, now, sleep = self.stamps, self.stop, time.perf_counter, time.sleep
        while not stop.is_set():
            sleep(0.001)
            stamps.append(now())


def back_to_back(fn, args, times):
    """A work function making times calls of fn(*args) with no Python code
    between them, so that only the calls themselves could let another thread
    in: short calls that hold the lock make one long stretch of it. Each
    result is dropped as soon as the next call starts."""
    return lambda: collections.deque(itertools.starmap(fn, itertools.repeat(args, times)), maxlen=0)


@contextlib.contextmanager
def python_code_keeps_the_lock():
    """Within the block a thread running Python code hands the interpreter
    lock to a waiting thread only when it blocks or a call releases the lock
    (the switch interval is a minute): Python code between probed calls, such
    as the handling of each call's exception, then cannot let the ticker in,
    and only the calls themselves decide."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def refusals_back_to_back(fn, args, times, exception, message):
    """A work function making times calls of fn(*args), each of which must
    raise exception with exactly message. A refused call ends a chain of
    back_to_back, so the refusals are caught in Python: probe it within
    python_code_keeps_the_lock."""
    def work():
        for _ in range(times):
            try:
                fn(*args)
            except exception as error:
                if str(error) != message:
                    raise
            else:
                raise AssertionError(f"{fn.__name__} did not raise {exception.__name__}")
    return work


def lockout_share(work):
    """Runs work() once while the ticker runs. Returns (elapsed, share): the
    time the call took and the longest stretch of it during which the ticker
    could not run, as a fraction of that time (near 1 when the call holds the
    interpreter lock throughout, near 0 when it releases it)."""
    ticker = _Ticker()
    ticker.thread.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        work()
        end = time.perf_counter()
    finally:
        ticker.stop.set()
        ticker.thread.join()
    notes = [start] + [t for t in ticker.stamps if start < t < end] + [end]
    longest = max(b - a for a, b in zip(notes, notes[1:]))
    return end - start, longest / (end - start)
