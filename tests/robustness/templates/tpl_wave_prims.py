import numpy as np

MODULE = "_wave_prims"
WRITES = {}
# No integer array addresses memory here: every array argument holds values.
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict).
    The online_cusum call warms up (two baseline samples passed in, two more
    taken from x) and then detects, with alarms and cooldowns in the burst;
    the sweep's numeric variants of `mean` start it in detection."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal(12)
    x[6:] += 4.0
    b = np.array([0.2, 0.3, 0.1])
    a = np.array([1.0, -0.5, 0.2])
    score = rng.standard_normal((5, 7))
    return {
        "frame_signal": ((x, 4, 3, True), {}),
        "iir_filter_1d": ((x, b, a), {}),
        "online_cusum": ((x, np.array([0.1, -0.2]), float("nan"), 0.0, 0.0, 0, 2.0, 0.25, 4, 0, 2), {}),
        "ridge_path": ((score, 0.1, 2), {}),
    }
