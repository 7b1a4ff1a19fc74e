"""Sequence kernels: banded dynamic time warping against dtaidistance's C
implementation (a NumPy anti-diagonal recurrence when it is absent), and the
series statistics against the NumPy, SciPy and pandas forms a user would
write."""
import numpy as np

from harness import Case

N_SERIES = 1_000_000


def _numpy_dtw(x, y, window):
    """The banded recurrence along anti-diagonals (timing reference)."""
    n, m = len(x), len(y)
    r = max(window, abs(n - m))
    D = np.full((n + 1, m + 1), np.inf)
    D[0, 0] = 0.0
    for s in range(2, n + m + 1):
        i = np.arange(max(1, s - m), min(n, s - 1) + 1)
        j = s - i
        keep = np.abs(i - j) <= r
        i, j = i[keep], j[keep]
        best = np.minimum(np.minimum(D[i, j - 1], D[i - 1, j - 1]), D[i - 1, j])
        D[i, j] = best + np.abs(x[i - 1] - y[j - 1])
    return D[n, m]


def _numpy_cusum_up(x, threshold, drift, chunk=8192):
    """The upward CUSUM with resets: within a stretch without alarm the
    clamped sum is the cumulative sum less its running minimum (floored at
    the carried start), taken chunk by chunk."""
    d = (x - x.mean()) - drift
    alarms, start, carry = [], 0, 0.0
    n = len(d)
    while start < n:
        seg = d[start:start + chunk]
        S = carry + np.cumsum(seg)
        pos = S - np.minimum(np.minimum.accumulate(S), 0.0)
        hit = np.flatnonzero(pos > threshold)
        if hit.size:
            j = start + int(hit[0])
            alarms.append(j)
            start, carry = j + 1, 0.0
        else:
            start, carry = start + len(seg), float(pos[-1])
    return alarms


def cases():
    import _warp_align as wa
    from scipy.signal import lfilter
    from zephalux.math_tools import _sequence_stats as ss

    rng = np.random.default_rng(0)
    out = []

    t = np.linspace(0, 20 * np.pi, 2000)
    x = np.sin(t) + 0.1 * rng.standard_normal(2000)
    y = np.sin(t + 0.3) + 0.1 * rng.standard_normal(2000)
    try:
        import logging
        logging.getLogger("be.kuleuven.dtai.distance").setLevel(logging.ERROR)
        from dtaidistance import dtw
        if not dtw.try_import_c(verbose=False):
            raise ImportError
        dist_peers = {"dtaidistance distance_fast": lambda: dtw.distance_fast(x, y, window=201)}
        path_peers = {"dtaidistance warping_path_fast": lambda: dtw.warping_path_fast(x, y, window=201)}
    except ImportError:
        dist_peers = path_peers = {"numpy anti-diagonals": lambda: _numpy_dtw(x, y, 200)}
    out.append(Case("dtw_distance(x, y, 200)", "n=m=2000", lambda: wa.dtw_distance(x, y, 200), dist_peers))
    out.append(Case("dtw_path(x, y, 200)", "n=m=2000", lambda: wa.dtw_path(x, y, 200), path_peers))

    s = rng.standard_normal(N_SERIES)
    size = f"n={N_SERIES}"

    def cumsum_mean(v, w):
        c = np.cumsum(v)
        r = np.empty(len(v) - w + 1)
        r[0] = c[w - 1]
        r[1:] = c[w:] - c[:-w]
        return r / w

    out.append(Case("rolling_mean_1d(x, 100)", size, lambda: ss.rolling_mean_1d(s, 100),
                    {"numpy cumsum difference": lambda: cumsum_mean(s, 100)}))

    def dot_acf(v, max_lag):
        c = v - v.mean()
        denom = c @ c
        return np.array([1.0] + [(c[lag:] @ c[:-lag]) / denom for lag in range(1, max_lag + 1)])

    out.append(Case("autocorrelation_function_1d(x, 10, True)", size,
                    lambda: ss.autocorrelation_function_1d(s, 10, True),
                    {"numpy demeaned dot products": lambda: dot_acf(s, 10)}))
    a = 0.1
    out.append(Case("exponential_smoothing_1d(x, 0.1)", size, lambda: ss.exponential_smoothing_1d(s, a),
                    {"scipy lfilter": lambda: lfilter([a], [1, a - 1], s, zi=[(1 - a) * s[0]])[0]}))

    bursts = rng.standard_normal(N_SERIES)
    for start in rng.choice(N_SERIES - 200, 200, replace=False):
        bursts[start:start + 100] += 3.0
    out.append(Case("cusum_change_points_1d(x, 10, 0.5, 1)", size + " 200 bursts",
                    lambda: ss.cusum_change_points_1d(bursts, 10.0, 0.5, 1),
                    {"numpy chunked cumsum CUSUM": lambda: _numpy_cusum_up(bursts, 10.0, 0.5)}))
    return out
