import numpy as np

MODULE = "zephalux.estimation._resampler"
# systematic_resample normalises the caller's weights in place.
WRITES = {"systematic_resample": {"weights", 0}}
# The resampling indices are the function's own result, never read from the
# caller.
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    weights = np.array([0.1, 0.4, 0.2, 0.3, 0.25, 0.05])
    return {
        "systematic_resample": ((weights.copy(), np.random.default_rng(0)), {}),
        "normalize_weights": ((weights,), {}),
    }
