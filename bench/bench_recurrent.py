"""Forward passes of zephalux.accel._recurrent_cells (simple RNN, LSTM, GRU)
against the NumPy loop a user would write (the input projection of every step
in one matrix product, then one recurrent product per step) and, when torch
imports, against torch.nn.RNN / LSTM / GRU in float64 with our weights copied
in (single layer, batch_first, bias_hh zero).

torch's GRU applies the reset gate after the recurrent product, so its row is
a timing of the same amount of work, not of the same function."""
import numpy as np

from harness import Case

N, T, D, UNITS = 32, 100, 64, 128


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def _torch():
    try:
        import torch
    except ImportError:
        return None
    return torch


def cases():
    from zephalux.accel import _recurrent_cells as rc

    rng = np.random.default_rng(0)
    u = UNITS
    X = rng.standard_normal((N, T, D))

    def weights(rows, cols, fan_in):
        return rng.standard_normal((rows, cols)) / np.sqrt(fan_in)

    def bias(size):
        return rng.standard_normal(size) * 0.1

    W_xh, W_hh, b = weights(D, u, D), weights(u, u, u), bias(u)
    W, U, b4 = weights(D, 4 * u, D), weights(u, 4 * u, u), bias(4 * u)
    W_zr, W_h, U_zr, U_h = weights(D, 2 * u, D), weights(D, u, D), weights(u, 2 * u, u), weights(u, u, u)
    b_zr, b_h = bias(2 * u), bias(u)

    def input_projection(Wx, bx):
        return (X.reshape(N * T, D) @ Wx).reshape(N, T, -1) + bx

    def numpy_rnn():
        xw = input_projection(W_xh, b)
        H = np.empty((N, T, u))
        h = np.zeros((N, u))
        for t in range(T):
            h = np.tanh(xw[:, t] + h @ W_hh)
            H[:, t] = h
        return H

    def numpy_lstm():
        xw = input_projection(W, b4)
        H, C, G = np.empty((N, T, u)), np.empty((N, T, u)), np.empty((N, T, 4 * u))
        h, c = np.zeros((N, u)), np.zeros((N, u))
        for t in range(T):
            s = xw[:, t] + h @ U
            a = _sigmoid(s)
            a[:, 2 * u:3 * u] = np.tanh(s[:, 2 * u:3 * u])
            c = a[:, :u] * c + a[:, 2 * u:3 * u] * a[:, u:2 * u]
            h = np.tanh(c) * a[:, 3 * u:]
            H[:, t], C[:, t], G[:, t] = h, c, a
        return H, C, G

    def numpy_gru():
        xzr, xh = input_projection(W_zr, b_zr), input_projection(W_h, b_h)
        H, G = np.empty((N, T, u)), np.empty((N, T, 3 * u))
        h = np.zeros((N, u))
        for t in range(T):
            zr = _sigmoid(xzr[:, t] + h @ U_zr)
            z, r = zr[:, :u], zr[:, u:]
            h_tilde = np.tanh(xh[:, t] + (r * h) @ U_h)
            h = (1.0 - z) * h + h_tilde * z
            H[:, t], G[:, t, :2 * u], G[:, t, 2 * u:] = h, zr, h_tilde
        return H, G

    rnn_peers = {"numpy loop": numpy_rnn}
    lstm_peers = {"numpy loop": numpy_lstm}
    gru_peers = {"numpy loop": numpy_gru}

    torch = _torch()
    if torch is not None:
        Xt = torch.from_numpy(X)

        def load(layer, w_ih, w_hh, b_ih):
            with torch.no_grad():
                layer.weight_ih_l0.copy_(torch.from_numpy(np.ascontiguousarray(w_ih.T)))
                layer.weight_hh_l0.copy_(torch.from_numpy(np.ascontiguousarray(w_hh.T)))
                layer.bias_ih_l0.copy_(torch.from_numpy(b_ih))
                layer.bias_hh_l0.zero_()
            return layer

        def forward(layer):
            def run():
                with torch.no_grad():
                    return layer(Xt)
            return run

        rnn = load(torch.nn.RNN(D, u, batch_first=True, dtype=torch.float64), W_xh, W_hh, b)
        ifgo = np.concatenate([np.arange(u, 2 * u), np.arange(u), np.arange(2 * u, 4 * u)])
        lstm = load(torch.nn.LSTM(D, u, batch_first=True, dtype=torch.float64), W[:, ifgo], U[:, ifgo], b4[ifgo])
        # torch's gate order r, z, n; the candidate weights stand in for n.
        rzn = np.concatenate([np.arange(u, 2 * u), np.arange(u)])
        gru = load(torch.nn.GRU(D, u, batch_first=True, dtype=torch.float64),
                   np.concatenate([W_zr[:, rzn], W_h], axis=1), np.concatenate([U_zr[:, rzn], U_h], axis=1),
                   np.concatenate([b_zr[rzn], b_h]))
        rnn_peers["torch.nn.RNN"] = forward(rnn)
        lstm_peers["torch.nn.LSTM"] = forward(lstm)
        gru_peers["torch.nn.GRU (timing only)"] = forward(gru)

    size = f"N={N} T={T} D={D} u={u}"
    return [
        Case("simple_rnn_forward", size, lambda: rc.simple_rnn_forward(X, W_xh, W_hh, b), rnn_peers),
        Case("lstm_forward", size, lambda: rc.lstm_forward(X, W, U, b4, u), lstm_peers),
        Case("gru_forward", size, lambda: rc.gru_forward(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u), gru_peers),
    ]
