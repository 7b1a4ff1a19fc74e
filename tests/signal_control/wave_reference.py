"""Plain-Python references for the signal kernels: the operations of each
recurrence in their specified order, one Python float at a time."""
import math

import numpy as np


def iir_reference(x, b, a):
    """y[i] = (0.0 + x[i]*b[0] + x[i-1]*b[1] + ...) - y[i-1]*a[1] - ...; a[0] unused."""
    x, b, a = ([float(v) for v in np.ravel(arr)] for arr in (x, b, a))
    y = []
    for i in range(len(x)):
        s = 0.0
        for k in range(min(i + 1, len(b))):
            s = s + x[i - k] * b[k]
        for k in range(1, min(i + 1, len(a))):
            s = s - y[i - k] * a[k]
        y.append(s)
    return np.array(y, dtype=np.float64)


def ridge_reference(score, smoothness, max_jump):
    """The ridge programme with NumPy rows: strict > from -inf, the window's
    first row as the initial choice, the end row by strict > from row 0; any
    negative max_jump leaves the window unbounded."""
    score = np.asarray(score, dtype=np.float64)
    F, T = score.shape
    acc = np.full((F, T), -np.inf)
    back = np.zeros((F, T), dtype=np.int64)
    acc[:, 0] = score[:, 0]
    for t in range(1, T):
        for f in range(F):
            lo, hi = (0, F) if max_jump < 0 else (max(f - max_jump, 0), min(f + max_jump + 1, F))
            best, arg = -math.inf, lo
            for j in range(lo, hi):
                d = float(j - f)
                cand = acc[j, t - 1] - (d * smoothness) * d
                if cand > best:
                    best, arg = cand, j
            back[f, t] = arg
            acc[f, t] = best + score[f, t]
    end, m = 0, acc[0, T - 1]
    for f in range(1, F):
        if acc[f, T - 1] > m:
            end, m = f, acc[f, T - 1]
    path = np.zeros(T, dtype=np.int64)
    path[T - 1] = end
    for t in range(T - 1, 0, -1):
        path[t - 1] = back[path[t], t]
    return path


def cusum_reference(x, baseline, mean, pos, neg, sample_index, threshold, drift, baseline_window,
                    cooldown_remaining, cooldown):
    """The streaming detector over one chunk, sample by sample."""
    baseline = [float(v) for v in baseline]
    points = []
    for v in (float(u) for u in x):
        if math.isnan(mean):
            baseline.append(v)
            if len(baseline) >= baseline_window:
                total = 0.0
                for u in baseline:
                    total = total + u
                mean = total / len(baseline)
        else:
            d = v - mean
            up = (pos + d) - drift
            pos = up if up > 0.0 else 0.0
            down = (neg + d) + drift
            neg = down if down < 0.0 else 0.0
            if cooldown_remaining >= 1:
                cooldown_remaining -= 1
            elif pos >= threshold or -neg >= threshold:
                points.append(sample_index)
                cooldown_remaining = cooldown
                pos = neg = 0.0
        sample_index += 1
    return (np.array(points, dtype=np.int64), np.array(baseline, dtype=np.float64), mean, pos, neg,
            sample_index, cooldown_remaining)
