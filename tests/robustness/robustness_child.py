"""Child process of the robustness checks (started by robustness_lib).

  robustness_child.py sweep MODULE KEY START   hostile variants START.. of one callable
  robustness_child.py leaks MODULE KEY         repeated valid and invalid calls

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


def main():
    mode, module_name, key = sys.argv[1:4]
    warnings.simplefilter("ignore")
    if not rl.under_sanitizer():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    if mode == "sweep":
        sweep(module_name, key, int(sys.argv[4]))
    else:
        leaks(module_name, key)


if __name__ == "__main__":
    main()
