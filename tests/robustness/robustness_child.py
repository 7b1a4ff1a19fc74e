"""Child process of the robustness checks (started by robustness_lib).

  robustness_child.py sweep MODULE KEY START   hostile variants START.. of one callable
  robustness_child.py leaks MODULE KEY         repeated valid and invalid calls
  robustness_child.py race MODULE FUNC ARG SECONDS
                                               calls from four threads while a fifth
                                               rewrites one entry of index array ARG

Progress goes to stdout as marked JSON lines, so that the parent can name the
variant under way when this process dies or hangs.
"""
import ctypes
import gc
import json
import os
import resource
import sys
import time
import tracemalloc
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import robustness_lib as rl  # noqa: E402

# Resident-set limit of a child: an impossible size must be refused with
# MemoryError rather than taken from the machine. (Not under the sanitizer,
# whose shadow memory reserves a huge address space.)
ADDRESS_SPACE_LIMIT = 3 << 30


def emit(**msg):
    sys.stdout.write(rl.MARK + json.dumps(msg) + "\n")
    sys.stdout.flush()


def target_for(module_name, key):
    template = rl.template_for_module(module_name)
    if template is None:
        raise SystemExit(f"no template for {module_name}")
    return rl.Target(module_name, key, template)


def sweep(module_name, key, start):
    target = target_for(module_name, key)
    variants = target.variants()
    for i in range(start, len(variants)):
        label = variants[i][0]
        try:
            func, args, kwargs, snap = rl.build_call(target, variants[i])
        except Exception as e:
            if i == 0:
                emit(t="error", detail=f"valid template cannot be built: {e!r}")
            continue
        emit(t="start", i=i, label=label)
        status, detail = rl.outcome_of(func, args, kwargs, snap)
        if i == 0 and detail != "returned" and status == "ok":
            status, detail = "fail", f"the valid template call raised {detail}"
        emit(t="end", i=i, label=label, status=status, detail=detail)
        del func, args, kwargs, snap
    emit(t="done")


# ---------------------------------------------------------------------------
# Leak check

# Invalid calls that every function must refuse quickly: kept short and safe
# so the leak check measures the error paths, not the sweep's crash hunting.
LEAK_INVALID = ("None", "one fewer along axis 0", "NaN element", "+inf", "-1",
                "string dtype", "3-d array", "unknown keyword", "no arguments", "empty along axis 0")
WARMUP_ROUNDS = 150
ROUNDS = 1000          # each round: the valid call, then two invalid ones in turn
MIN_ROUNDS = 300       # fewer when a round is slow, to keep one check within ~10 s
ROUNDS_SECONDS = 8.0
TRACED_BOUND = 32 * 1024
MALLOC_BOUND = 64 * 1024
RSS_BOUND = 1 << 20
WINDOWS = 3             # measured rounds are split into this many windows


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def _malloc_in_use():
    try:
        libc = ctypes.CDLL(None)
        f = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = _Mallinfo2
    info = f()
    return info.uordblks + info.hblkhd


def _rss():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _objects(args, kwargs):
    objs = list(args) + list(kwargs.values())
    for a in list(objs):
        if isinstance(a, (tuple, list)):
            objs.extend(a)
    return objs


def leaks(module_name, key):
    target = target_for(module_name, key)
    variants = target.variants()
    failures, notes = [], []
    valid = rl.build_call(target, variants[0])[:3]
    invalid = []
    for v in variants[1:]:
        label = v[0]
        tail = label.split(": ", 1)[-1]
        if tail not in LEAK_INVALID and label not in LEAK_INVALID:
            continue
        func, args, kwargs, _ = rl.build_call(target, v)
        t0 = time.perf_counter()
        try:
            func(*args, **kwargs)
            continue  # only refusals count as invalid calls here
        except SystemError:
            continue
        except Exception:
            pass
        if time.perf_counter() - t0 < 0.005:
            invalid.append((label, func, args, kwargs))
    if not invalid:
        notes.append("no quick invalid call found; valid calls only")
    refs = [[sys.getrefcount(o) for o in _objects(a, k)] for _, _, a, k in
            [("valid",) + valid] + invalid]

    def round_(r):
        f, a, k = valid
        f(*a, **k)
        for j in (2 * r, 2 * r + 1):
            if invalid:
                _, f, a, k = invalid[j % len(invalid)]
                try:
                    f(*a, **k)
                except Exception:
                    pass

    sanitizer = rl.under_sanitizer()
    tracemalloc.start()
    t0 = time.perf_counter()
    for r in range(WARMUP_ROUNDS):
        round_(r)
    per_round = (time.perf_counter() - t0) / WARMUP_ROUNDS
    rounds = int(min(ROUNDS, max(MIN_ROUNDS, ROUNDS_SECONDS / max(per_round, 1e-9))))
    # The measured rounds run in WINDOWS equal windows. A leak grows memory in
    # every window; a one-off growth (the interpreter resizing a global table,
    # such as its interned-string dict, as it passes a size threshold) lands in
    # one window only. So a bound is exceeded only when every window exceeds
    # its share of it.
    per_window = max(1, rounds // WINDOWS)
    growth = {"traced": [], "rss": [], "heap": []}
    for w in range(WINDOWS):
        gc.collect()
        traced0, rss0, mall0 = tracemalloc.get_traced_memory()[0], _rss(), _malloc_in_use()
        for r in range(w * per_window, (w + 1) * per_window):
            round_(r)
        gc.collect()
        traced1, rss1, mall1 = tracemalloc.get_traced_memory()[0], _rss(), _malloc_in_use()
        growth["traced"].append(traced1 - traced0)
        growth["rss"].append(rss1 - rss0)
        if mall0 is not None:
            growth["heap"].append(mall1 - mall0)
    tracemalloc.stop()
    rounds = per_window * WINDOWS
    calls = (WARMUP_ROUNDS + rounds) * (1 + (2 if invalid else 0))

    def grew(kind, bound):
        values = growth[kind]
        return bool(values) and min(values) > bound / WINDOWS

    if grew("traced", TRACED_BOUND):
        failures.append(f"traced Python memory grew in every window: {growth['traced']} bytes "
                        f"({per_window} rounds each)")
    if not sanitizer:
        if grew("rss", RSS_BOUND):
            failures.append(f"resident size grew in every window: {growth['rss']} bytes")
        if grew("heap", MALLOC_BOUND):
            failures.append(f"heap in use grew in every window: {growth['heap']} bytes")
    else:
        notes.append("resident size and heap not compared under the sanitizer (its quarantine holds freed memory)")
    after = [[sys.getrefcount(o) for o in _objects(a, k)] for _, _, a, k in
             [("valid",) + valid] + invalid]
    labels = ["valid call"] + [lab for lab, *_ in invalid]
    for lab, b, c in zip(labels, refs, after):
        if b != c:
            failures.append(f"[{lab}] reference counts of the arguments changed: {b} -> {c}")
    emit(calls=calls, failures=failures, notes=notes,
         invalid=[lab for lab, *_ in invalid])


# ---------------------------------------------------------------------------
# Concurrent writer of an index array

RACE_THREADS = 4
RACE_MAX_CALLS = 3000   # per calling thread


def _same_bits(a, b) -> bool:
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(_same_bits(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes())
    if isinstance(a, float):
        return isinstance(b, float) and np.float64(a).tobytes() == np.float64(b).tobytes()
    return a == b


def _far_value(dtype):
    """A value far outside any index range that the element type can hold."""
    return min(10**9, np.iinfo(dtype).max)


def race(module_name, func_name, param, seconds):
    import importlib
    import threading

    template = rl.template_for_module(module_name)
    mod = importlib.import_module(module_name)
    func = getattr(mod, func_name)
    args, kwargs = template.make_race()[func_name]
    args, kwargs = list(args), dict(kwargs)
    key = int(param) if param.isdigit() else param
    if isinstance(key, str) and key not in kwargs:
        names = rl.parameter_names(func)
        if key not in names or names.index(key) >= len(args):
            raise SystemExit(f"{func_name}: the valid call has no argument {param!r}")
        key = names.index(key)
    container = args if isinstance(key, int) else kwargs
    arr = container[key]
    if not isinstance(arr, np.ndarray) or arr.dtype.kind not in "iu" or arr.size == 0:
        raise SystemExit(f"{func_name}: argument {param!r} of the valid call is not a non-empty integer array")

    reference = func(*args, **kwargs)
    good = arr.copy()
    bad = arr.copy()
    bad.reshape(-1)[arr.size // 2] = _far_value(arr.dtype)
    stop = threading.Event()
    failures, counts = [], []

    def writer():
        while not stop.is_set():
            np.copyto(arr, bad)
            np.copyto(arr, good)

    def caller():
        deadline = time.monotonic() + seconds
        n = 0
        while n < RACE_MAX_CALLS and time.monotonic() < deadline:
            try:
                func(*args, **kwargs)
            except ValueError:
                pass
            except Exception as e:  # reported, but the process lives on
                failures.append(f"{type(e).__name__}: {str(e)[:200]}")
                break
            n += 1
        counts.append(n)

    w = threading.Thread(target=writer)
    w.start()
    callers = [threading.Thread(target=caller) for _ in range(RACE_THREADS)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    stop.set()
    w.join()
    np.copyto(arr, good)
    notes = []
    if not _same_bits(reference, func(*args, **kwargs)):
        failures.append("a call after the writer stopped differs from the call before it")
    if min(counts) < 20:
        notes.append(f"few calls per thread ({min(counts)})")
    emit(calls=sum(counts), failures=failures, notes=notes)


def main():
    mode, module_name, key = sys.argv[1:4]
    warnings.simplefilter("ignore")
    if not rl.under_sanitizer():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    if mode == "sweep":
        sweep(module_name, key, int(sys.argv[4]))
    elif mode == "race":
        race(module_name, key, sys.argv[4], float(sys.argv[5]))
    else:
        leaks(module_name, key)


if __name__ == "__main__":
    main()
