"""Reference forward passes for zephalux.accel._recurrent_cells.

`*_py` run in Python floats with math.exp and math.tanh, every sum starting at
its bias entry and adding one rounded product at a time (input terms, then
recurrent terms), so they give the module's exact bits. `*_numpy` are per-step
NumPy forms (matrix products), equal to rounding level only."""
import math

import numpy as np


def sigmoid(x):
    if x >= 0.0:
        return 1.0 / (math.exp(-x) + 1.0)
    e = math.exp(x)
    return e / (e + 1.0)


def _sum(bias, x, W, h, R, c):
    s = float(bias)
    for d in range(len(x)):
        s += float(x[d]) * float(W[d, c])
    for m in range(len(h)):
        s += float(h[m]) * float(R[m, c])
    return s


def simple_rnn_py(X, W_xh, W_hh, b):
    N, T, _ = X.shape
    u = W_hh.shape[0]
    H = np.zeros((N, T, u))
    h_prev = np.zeros((N, u))
    for t in range(T):
        h_next = np.zeros((N, u))
        for n in range(N):
            for j in range(u):
                h_next[n, j] = math.tanh(_sum(b[j], X[n, t], W_xh, h_prev[n], W_hh, j))
        H[:, t] = h_next
        h_prev = h_next
    return H


def lstm_py(X, W, U, b, u):
    N, T, _ = X.shape
    H, C, G = np.zeros((N, T, u)), np.zeros((N, T, u)), np.zeros((N, T, 4 * u))
    h_prev, c_prev = np.zeros((N, u)), np.zeros((N, u))
    for t in range(T):
        h_next, c_next = np.zeros((N, u)), np.zeros((N, u))
        for n in range(N):
            for j in range(u):
                s = [_sum(b[k * u + j], X[n, t], W, h_prev[n], U, k * u + j) for k in range(4)]
                f, i, g, o = sigmoid(s[0]), sigmoid(s[1]), math.tanh(s[2]), sigmoid(s[3])
                c = f * c_prev[n, j] + g * i
                c_next[n, j] = c
                h_next[n, j] = math.tanh(c) * o
                G[n, t, [j, u + j, 2 * u + j, 3 * u + j]] = f, i, g, o
        H[:, t], C[:, t] = h_next, c_next
        h_prev, c_prev = h_next, c_next
    return H, C, G


def gru_py(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u):
    N, T, _ = X.shape
    H, G = np.zeros((N, T, u)), np.zeros((N, T, 3 * u))
    h_prev = np.zeros((N, u))
    for t in range(T):
        h_next = np.zeros((N, u))
        for n in range(N):
            for j in range(u):
                G[n, t, j] = sigmoid(_sum(b_zr[j], X[n, t], W_zr, h_prev[n], U_zr, j))
                G[n, t, u + j] = sigmoid(_sum(b_zr[u + j], X[n, t], W_zr, h_prev[n], U_zr, u + j))
            gated = [float(G[n, t, u + m]) * float(h_prev[n, m]) for m in range(u)]
            for j in range(u):
                h_tilde = math.tanh(_sum(b_h[j], X[n, t], W_h, gated, U_h, j))
                z = float(G[n, t, j])
                h_next[n, j] = (1.0 - z) * float(h_prev[n, j]) + h_tilde * z
                G[n, t, 2 * u + j] = h_tilde
        H[:, t] = h_next
        h_prev = h_next
    return H, G


def _sig(x):
    return 1.0 / (1.0 + np.exp(-x))


def simple_rnn_numpy(X, W_xh, W_hh, b):
    N, T, _ = X.shape
    u = W_hh.shape[0]
    W_xh, W_hh, b = W_xh[:, :u], W_hh[:u, :u], b[:u]
    H = np.zeros((N, T, u))
    h = np.zeros((N, u))
    for t in range(T):
        h = np.tanh(b + X[:, t] @ W_xh + h @ W_hh)
        H[:, t] = h
    return H


def lstm_numpy(X, W, U, b, u):
    N, T, _ = X.shape
    W, U, b = W[:, :4 * u], U[:u, :4 * u], b[:4 * u]
    H, C, G = np.zeros((N, T, u)), np.zeros((N, T, u)), np.zeros((N, T, 4 * u))
    h, c = np.zeros((N, u)), np.zeros((N, u))
    for t in range(T):
        s = b + X[:, t] @ W + h @ U
        f, i, g, o = _sig(s[:, :u]), _sig(s[:, u:2 * u]), np.tanh(s[:, 2 * u:3 * u]), _sig(s[:, 3 * u:])
        c = f * c + g * i
        h = np.tanh(c) * o
        H[:, t], C[:, t], G[:, t] = h, c, np.concatenate([f, i, g, o], axis=1)
    return H, C, G


def gru_numpy(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u):
    N, T, _ = X.shape
    W_zr, W_h, U_zr, U_h = W_zr[:, :2 * u], W_h[:, :u], U_zr[:u, :2 * u], U_h[:u, :u]
    b_zr, b_h = b_zr[:2 * u], b_h[:u]
    H, G = np.zeros((N, T, u)), np.zeros((N, T, 3 * u))
    h = np.zeros((N, u))
    for t in range(T):
        zr = _sig(b_zr + X[:, t] @ W_zr + h @ U_zr)
        z, r = zr[:, :u], zr[:, u:]
        h_tilde = np.tanh(b_h + X[:, t] @ W_h + (r * h) @ U_h)
        h = (1.0 - z) * h + h_tilde * z
        H[:, t], G[:, t] = h, np.concatenate([z, r, h_tilde], axis=1)
    return H, G
