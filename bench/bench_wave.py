"""Signal kernels of _wave_prims and zephalux.accel._wave_filters against
SciPy's lfilter, NumPy's sliding windows, and the ridge programme and the
streaming CUSUM detector written in vectorised NumPy."""
import numpy as np

from harness import Case

N = 1_000_000
FREQS, TIMES = 200, 2000
SMOOTHNESS, MAX_JUMP = 0.05, 4
CHUNKS = 100
THRESHOLD, DRIFT, WINDOW, COOLDOWN = 10.0, 0.5, 1000, 50


def numpy_ridge_path(score, smoothness, max_jump):
    """The ridge programme vectorised over rows: one vector step per jump
    offset and time step."""
    F, T = score.shape
    rows = np.arange(F)
    first = np.maximum(rows - max_jump, 0)
    offsets = range(-min(max_jump, F - 1), min(max_jump, F - 1) + 1)
    penalty = {o: (float(o) * smoothness) * float(o) for o in offsets}
    back = np.zeros((F, T), dtype=np.intp)
    acc = score[:, 0].copy()
    cand = np.empty(F)
    for t in range(1, T):
        best = np.full(F, -np.inf)
        arg = first.copy()
        for o in offsets:
            cand.fill(-np.inf)
            lo, hi = max(0, -o), min(F, F - o)
            np.subtract(acc[lo + o:hi + o], penalty[o], out=cand[lo:hi])
            wins = cand > best
            np.copyto(best, cand, where=wins)
            np.copyto(arg, rows + o, where=wins)
        acc = best + score[:, t]
        back[:, t] = arg
    path = np.empty(T, dtype=np.intp)
    path[-1] = int(np.argmax(acc))
    for t in range(T - 1, 0, -1):
        path[t - 1] = back[path[t], t]
    return path


def numpy_online_cusum(x, baseline, mean, pos, neg, index, threshold, drift, window, cooling, cooldown):
    """The streaming detector on one chunk in NumPy: between alarms both sums
    are cumulative sums clipped by their running minimum / maximum; the first
    crossing after the cooldown is an alarm, and the scan restarts after it."""
    points = []
    i, n = 0, len(x)
    if np.isnan(mean):
        take = min(n, max(window - len(baseline), 1))
        baseline = np.concatenate([baseline, x[:take]])
        i = take
        if len(baseline) >= window:
            mean = float(baseline.sum() / len(baseline))
    while i < n and not np.isnan(mean):
        d = x[i:] - mean
        up = pos + np.cumsum(d - drift)
        down = neg + np.cumsum(d + drift)
        pos_run = up - np.minimum(np.minimum.accumulate(up), 0.0)
        neg_run = down - np.maximum(np.maximum.accumulate(down), 0.0)
        hits = np.flatnonzero((pos_run[cooling:] >= threshold) | (-neg_run[cooling:] >= threshold))
        if len(hits) == 0:
            pos, neg = float(pos_run[-1]), float(neg_run[-1])
            cooling = max(cooling - (n - i), 0)
            break
        k = cooling + int(hits[0])
        points.append(index + i + k)
        pos = neg = 0.0
        cooling = cooldown
        i += k + 1
    return np.array(points, dtype=np.int64), baseline, mean, pos, neg, index + n, cooling


def _stream(run, chunks):
    state = (np.zeros(0), np.nan, 0.0, 0.0, 0)
    cooling = 0
    found = []
    for chunk in chunks:
        out = run(chunk, *state, THRESHOLD, DRIFT, WINDOW, cooling, COOLDOWN)
        found.append(out[0])
        state, cooling = out[1:6], out[6]
    return np.concatenate(found)


def cases():
    import scipy.signal as ss
    from numpy.lib.stride_tricks import sliding_window_view

    import _wave_prims as wp
    from zephalux.accel import _wave_filters as wf

    rng = np.random.default_rng(0)
    out = []

    x = rng.standard_normal(N)
    b, a = ss.butter(4, 0.1)
    for name, module in [("_wave_prims", wp), ("_wave_filters", wf)]:
        out.append(Case(f"{name}.iir_filter_1d(x, b, a)", "n=1e6 order 4",
                        lambda m=module: m.iir_filter_1d(x, b, a),
                        {"scipy.signal.lfilter": lambda: ss.lfilter(b, a, x)}))

    out.append(Case("_wave_prims.frame_signal(x, 1024, 256)", "n=1e6",
                    lambda: wp.frame_signal(x, 1024, 256, False),
                    {"sliding_window_view copy": lambda: sliding_window_view(x, 1024)[::256].copy()}))

    # A ridge wandering by at most two rows per step, plus noise.
    steps = rng.integers(-2, 3, TIMES)
    ridge = np.clip(FREQS // 2 + np.cumsum(steps), 0, FREQS - 1)
    score = rng.standard_normal((FREQS, TIMES)) * 0.5
    score[ridge, np.arange(TIMES)] += 3.0
    for name, module in [("_wave_prims", wp), ("_wave_filters", wf)]:
        out.append(Case(f"{name}.ridge_path(score, 0.05, 4)", f"{FREQS}x{TIMES}",
                        lambda m=module: m.ridge_path(score, SMOOTHNESS, MAX_JUMP),
                        {"numpy DP": lambda: numpy_ridge_path(score, SMOOTHNESS, MAX_JUMP)}))

    # Noise with 200 upward bursts of 40 samples, fed in 100 chunks.
    series = rng.standard_normal(N)
    for start in rng.choice(np.arange(2 * WINDOW, N - 100, 40), 200, replace=False):
        series[start:start + 40] += 3.0
    chunks = np.array_split(series, CHUNKS)
    out.append(Case("_wave_prims.online_cusum (100 chunks)", "n=1e6",
                    lambda: _stream(wp.online_cusum, chunks),
                    {"numpy cumsum detector": lambda: _stream(numpy_online_cusum, chunks)}))
    return out
