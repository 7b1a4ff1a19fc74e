import numpy as np

MODULE = "zephalux.accel._split_finder"
WRITES = {}
# The classifier's labels index the class counts.
INDEX_ARRAYS = {"_best_split_classifier": {"y"}, "_best_split_regressor": set()}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((10, 3))
    return {
        "_best_split_classifier": ((X, rng.integers(-2, 2, 10), 1), {}),
        "_best_split_regressor": ((X, rng.standard_normal(10), 1), {}),
    }


def race_templates():
    """Calls on arrays large enough that NumPy copies them without the lock."""
    rng = np.random.default_rng(1)
    X = rng.standard_normal((4000, 3))
    return {
        "_best_split_classifier": ((X, rng.integers(-3, 4, 4000), 1), {}),
        "_best_split_regressor": ((X, rng.standard_normal(4000), 1), {}),
    }
