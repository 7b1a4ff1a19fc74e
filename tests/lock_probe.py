"""How far another Python thread gets while a call runs: the measure of
whether the call releases the interpreter lock."""
import threading
import time


def other_thread_share(work, min_seconds=0.0):
    """Runs work() once, then again until min_seconds have passed, while
    another thread counts. Returns (elapsed, share): the time the calls took
    and the other thread's progress during them relative to its pace while
    this thread sleeps (near 1 when the lock is released, near 0 when held)."""
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        before, start = count[0], time.perf_counter()
        time.sleep(0.1)
        rate = (count[0] - before) / (time.perf_counter() - start)
        before, start = count[0], time.perf_counter()
        work()
        while time.perf_counter() - start < min_seconds:
            work()
        elapsed = time.perf_counter() - start
        progressed = count[0] - before
    finally:
        stop.set()
        t.join()
    return elapsed, progressed / (rate * elapsed)
