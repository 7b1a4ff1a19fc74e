import numpy as np

MODULE = "zephalux.accel._recurrent_cells"
WRITES = {}
INDEX_ARRAYS = {}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    N, T, D, u = 3, 4, 5, 6
    X = rng.standard_normal((N, T, D))
    return {
        "simple_rnn_forward": ((X, rng.standard_normal((D, u)), rng.standard_normal((u, u)) * 0.3,
                                rng.standard_normal(u)), {}),
        "lstm_forward": ((X, rng.standard_normal((D, 4 * u)), rng.standard_normal((u, 4 * u)) * 0.3,
                          rng.standard_normal(4 * u), u), {}),
        "gru_forward": ((X, rng.standard_normal((D, 2 * u)), rng.standard_normal((D, u)),
                         rng.standard_normal((u, 2 * u)) * 0.3, rng.standard_normal((u, u)) * 0.3,
                         rng.standard_normal(2 * u), rng.standard_normal(u), u), {}),
    }
