import numpy as np

MODULE = "zephalux.math_tools._sequence_stats"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal(9) + np.linspace(0.0, 3.0, 9)
    return {
        "rolling_mean_1d": ((x, 3), {}),
        "autocorrelation_1d": ((x, 2), {"demean": True}),
        "autocorrelation_function_1d": ((x, 4, False), {}),
        "exponential_smoothing_1d": ((x, 0.3), {}),
        "cusum_change_points_1d": ((x, 1.5, 0.1, 0), {}),
    }
