"""zephalux.accel._recurrent_cells: the three forward passes against exact
Python references (same operation order, math.exp / math.tanh), per-step
NumPy references, torch where it is installed, and the documented gate,
state and edge behaviour."""
import math

import numpy as np
import pytest
from conftest import misaligned
from recurrent_reference import (gru_numpy, gru_py, lstm_numpy, lstm_py, sigmoid, simple_rnn_numpy,
                                 simple_rnn_py)

from zephalux.accel import _recurrent_cells as rc


def rnn_problem(rng, N, T, D, u, scale=0.6):
    return (rng.standard_normal((N, T, D)), rng.standard_normal((D, u)) * scale,
            rng.standard_normal((u, u)) * scale / math.sqrt(u), rng.standard_normal(u) * 0.3)


def lstm_problem(rng, N, T, D, u, scale=0.6):
    return (rng.standard_normal((N, T, D)), rng.standard_normal((D, 4 * u)) * scale,
            rng.standard_normal((u, 4 * u)) * scale / math.sqrt(u), rng.standard_normal(4 * u) * 0.3, u)


def gru_problem(rng, N, T, D, u, scale=0.6):
    return (rng.standard_normal((N, T, D)), rng.standard_normal((D, 2 * u)) * scale,
            rng.standard_normal((D, u)) * scale, rng.standard_normal((u, 2 * u)) * scale / math.sqrt(u),
            rng.standard_normal((u, u)) * scale / math.sqrt(u), rng.standard_normal(2 * u) * 0.3,
            rng.standard_normal(u) * 0.3, u)


FUNCS = {
    "simple_rnn_forward": (rnn_problem, simple_rnn_py, simple_rnn_numpy),
    "lstm_forward": (lstm_problem, lstm_py, lstm_numpy),
    "gru_forward": (gru_problem, gru_py, gru_numpy),
}


def as_tuple(r):
    return r if isinstance(r, tuple) else (r,)


def assert_same_bits(got, expect):
    got, expect = as_tuple(got), as_tuple(expect)
    assert len(got) == len(expect)
    for g, e in zip(got, expect):
        assert g.shape == e.shape
        np.testing.assert_array_equal(g.view(np.int64), np.asarray(e, dtype=np.float64).view(np.int64))


# ---- exact arithmetic ---------------------------------------------------------------

# (N, T, D, u): row counts around the sample tiles and unit counts whose gate
# widths leave full column tiles, single vectors and single columns.
EXACT_SHAPES = [(3, 4, 5, 6), (5, 3, 3, 17), (7, 2, 4, 9), (1, 1, 1, 1), (2, 3, 6, 45)]


@pytest.mark.parametrize("shape", EXACT_SHAPES, ids=str)
@pytest.mark.parametrize("name", list(FUNCS))
def test_bit_identical_to_python_reference(name, shape):
    make, exact, _ = FUNCS[name]
    args = make(np.random.default_rng(sum(shape)), *shape)
    assert_same_bits(getattr(rc, name)(*args), exact(*args))


def test_wide_layer_bit_identical_with_saturating_values():
    # More units than one activation chunk; weights large enough that the
    # pre-activations reach every range of tanh, both signs.
    args = rnn_problem(np.random.default_rng(2), 2, 2, 3, 300, scale=6.0)
    assert_same_bits(rc.simple_rnn_forward(*args), simple_rnn_py(*args))
    args = lstm_problem(np.random.default_rng(2), 1, 2, 2, 70, scale=8.0)
    assert_same_bits(rc.lstm_forward(*args), lstm_py(*args))


@pytest.mark.parametrize("name", list(FUNCS))
def test_larger_problems_match_numpy_steps(name):
    make, _, per_step = FUNCS[name]
    args = make(np.random.default_rng(3), 12, 25, 19, 270)
    for g, e in zip(as_tuple(getattr(rc, name)(*args)), as_tuple(per_step(*args))):
        np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("name", list(FUNCS))
def test_d_zero_leaves_bias_and_recurrent_terms(name):
    make, exact, _ = FUNCS[name]
    args = make(np.random.default_rng(4), 3, 4, 0, 5)
    out = as_tuple(getattr(rc, name)(*args))
    assert_same_bits(out, exact(*args))
    assert np.all(out[0][:, 1] != 0.0)


def test_simple_rnn_one_unit_by_hand():
    X = np.array([[[0.7], [-0.4]]])
    W_xh, W_hh, b = np.array([[1.3]]), np.array([[0.9]]), np.array([0.2])
    H = rc.simple_rnn_forward(X, W_xh, W_hh, b)
    h0 = math.tanh(0.2 + 0.7 * 1.3)
    assert H[0, 0, 0] == h0
    assert H[0, 1, 0] == math.tanh((0.2 + -0.4 * 1.3) + h0 * 0.9)


def test_simple_rnn_units_follow_w_hh_rows():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((2, 3, 4))
    # Larger W_xh and b: only the leading columns and entries are read.
    H = rc.simple_rnn_forward(X, rng.standard_normal((4, 7)), rng.standard_normal((3, 5)), rng.standard_normal(9))
    assert H.shape == (2, 3, 3)


# ---- gates and states -----------------------------------------------------------------

def test_lstm_gate_blocks_in_order_f_i_g_o():
    b = np.array([0.1, 0.2, 0.3, 0.4])
    H, C, G = rc.lstm_forward(np.zeros((1, 1, 2)), np.zeros((2, 4)), np.zeros((1, 4)), b, 1)
    f, i, g, o = sigmoid(0.1), sigmoid(0.2), math.tanh(0.3), sigmoid(0.4)
    assert G.tolist() == [[[f, i, g, o]]]
    assert C[0, 0, 0] == f * 0.0 + g * i
    assert H[0, 0, 0] == math.tanh(C[0, 0, 0]) * o


def test_lstm_cell_carries_forget_gate_over_steps():
    # Only the forget gate has weights on the input; the cell keeps f * c_prev.
    u = 1
    W = np.zeros((1, 4))
    W[0, 0] = 2.0
    b = np.array([0.0, 0.5, 0.7, 0.0])
    X = np.array([[[0.3], [-1.1]]])
    H, C, G = rc.lstm_forward(X, W, np.zeros((u, 4)), b, u)
    i, g = sigmoid(0.5), math.tanh(0.7)
    assert C[0, 0, 0] == sigmoid(0.6) * 0.0 + g * i
    assert C[0, 1, 0] == sigmoid(-2.2) * C[0, 0, 0] + g * i
    assert G[0, 1, 0] == sigmoid(-2.2)


def test_gru_gate_blocks_in_order_z_r_h():
    H, G = rc.gru_forward(np.zeros((1, 1, 2)), np.zeros((2, 2)), np.zeros((2, 1)), np.zeros((1, 2)),
                          np.zeros((1, 1)), np.array([0.1, 0.2]), np.array([0.3]), 1)
    z, r, h_tilde = sigmoid(0.1), sigmoid(0.2), math.tanh(0.3)
    assert G.tolist() == [[[z, r, h_tilde]]]
    assert H[0, 0, 0] == (1.0 - z) * 0.0 + h_tilde * z


@pytest.mark.parametrize("z_bias", [1000.0, -1000.0])
def test_gru_update_gate_one_takes_the_candidate(z_bias):
    rng = np.random.default_rng(6)
    X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u = gru_problem(rng, 3, 4, 3, 4)
    b_zr[:u] = z_bias
    H, G = rc.gru_forward(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u)
    assert np.all(G[:, :, :u] == (1.0 if z_bias > 0 else 0.0))
    if z_bias > 0:
        np.testing.assert_array_equal(H, G[:, :, 2 * u:])
        np.testing.assert_allclose(H[:, 0], np.tanh(b_h + X[:, 0] @ W_h), rtol=1e-13)
    else:
        assert np.all(H == 0.0)


def test_gru_closed_reset_ignores_u_h():
    rng = np.random.default_rng(7)
    X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u = gru_problem(rng, 2, 5, 3, 3)
    b_zr[u:] = -1000.0
    first = rc.gru_forward(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, u)
    second = rc.gru_forward(X, W_zr, W_h, U_zr, U_h * -7.0 + 3.0, b_zr, b_h, u)
    assert_same_bits(first, second)


def test_gru_candidate_reads_reset_gates_of_all_units():
    # Unit 0's reset gate closed, unit 1's open: unit 0's candidate sees
    # r_1 * h_prev[1] through U_h[1, 0] and nothing through U_h[0, 0].
    X = np.ones((1, 3, 1))
    W_zr, W_h = np.zeros((1, 4)), np.array([[0.8, -0.6]])
    U_zr = np.zeros((2, 4))
    b_zr = np.array([0.0, 0.0, -1000.0, 1000.0])
    b_h = np.array([0.1, 0.2])

    def run(U_h):
        return rc.gru_forward(X, W_zr, W_h, U_zr, U_h, b_zr, b_h, 2)[0]

    base = run(np.array([[0.5, 0.5], [0.5, 0.5]]))
    assert_same_bits(run(np.array([[-3.0, 0.5], [0.5, 0.5]])), base)   # U_h[0, 0]: no effect
    moved = run(np.array([[0.5, 0.5], [-3.0, 0.5]]))                    # U_h[1, 0]
    assert moved[0, 0, 0] == base[0, 0, 0]                              # step 0: h_prev is zero
    assert moved[0, 1, 0] != base[0, 1, 0]
    assert_same_bits(moved[..., 1], base[..., 1])


@pytest.mark.parametrize("x, expect", [(0.0, 0.5), (-0.0, 0.5), (1000.0, 1.0), (-1000.0, 0.0),
                                       (math.inf, 1.0), (-math.inf, 0.0), (math.nan, math.nan)])
def test_stable_sigmoid_through_gate_outputs(x, expect):
    H, C, G = rc.lstm_forward(np.zeros((1, 1, 1)), np.zeros((1, 4)), np.zeros((1, 4)),
                              np.array([x, x, 0.0, x]), 1)
    _, G_gru = rc.gru_forward(np.zeros((1, 1, 1)), np.zeros((1, 2)), np.zeros((1, 1)), np.zeros((1, 2)),
                              np.zeros((1, 1)), np.array([x, x]), np.zeros(1), 1)
    for got in (G[0, 0, 0], G[0, 0, 1], G[0, 0, 3], G_gru[0, 0, 0], G_gru[0, 0, 1]):
        assert got == expect or (math.isnan(got) and math.isnan(expect))


def test_non_finite_values_propagate():
    X = np.array([[[math.inf], [math.nan], [0.0]]])
    H = rc.simple_rnn_forward(X, np.ones((1, 2)), np.zeros((2, 2)), np.zeros(2))
    assert H[0, 0].tolist() == [1.0, 1.0]           # tanh(inf)
    assert all(math.isnan(v) for v in H[0, 1])
    H2 = rc.simple_rnn_forward(-X, np.ones((1, 2)), np.zeros((2, 2)), np.zeros(2))
    assert H2[0, 0].tolist() == [-1.0, -1.0]
    H, C, G = rc.lstm_forward(X, np.ones((1, 4)), np.zeros((1, 4)), np.zeros(4), 1)
    assert G[0, 0].tolist() == [1.0, 1.0, 1.0, 1.0] and C[0, 0, 0] == 1.0
    assert math.isnan(C[0, 1, 0]) and math.isnan(C[0, 2, 0])   # NaN stays in the cell


def test_all_zero_inputs():
    X = np.zeros((2, 3, 4))
    assert np.all(rc.simple_rnn_forward(X, np.zeros((4, 5)), np.zeros((5, 5)), np.zeros(5)) == 0.0)
    H, C, G = rc.lstm_forward(X, np.zeros((4, 20)), np.zeros((5, 20)), np.zeros(20), 5)
    assert np.all(H == 0.0) and np.all(C == 0.0)
    assert np.all(G[..., :10] == 0.5) and np.all(G[..., 10:15] == 0.0) and np.all(G[..., 15:] == 0.5)
    H, G = rc.gru_forward(X, np.zeros((4, 10)), np.zeros((4, 5)), np.zeros((5, 10)), np.zeros((5, 5)),
                          np.zeros(10), np.zeros(5), 5)
    assert np.all(H == 0.0) and np.all(G[..., :10] == 0.5) and np.all(G[..., 10:] == 0.0)


# ---- shapes, layouts and results -----------------------------------------------------------

@pytest.mark.parametrize("N, T", [(3, 0), (0, 4), (0, 0)])
def test_empty_batches_return_zero_sized_results(N, T):
    rng = np.random.default_rng(8)
    D, u = 3, 4
    assert rc.simple_rnn_forward(np.zeros((N, T, D)), *rnn_problem(rng, 1, 1, D, u)[1:]).shape == (N, T, u)
    H, C, G = rc.lstm_forward(np.zeros((N, T, D)), *lstm_problem(rng, 1, 1, D, u)[1:])
    assert (H.shape, C.shape, G.shape) == ((N, T, u), (N, T, u), (N, T, 4 * u))
    H, G = rc.gru_forward(np.zeros((N, T, D)), *gru_problem(rng, 1, 1, D, u)[1:])
    assert (H.shape, G.shape) == ((N, T, u), (N, T, 3 * u))


def test_simple_rnn_without_units():
    H = rc.simple_rnn_forward(np.ones((2, 3, 4)), np.ones((4, 0)), np.ones((0, 0)), np.ones(0))
    assert H.shape == (2, 3, 0)


def test_last_step_states():
    rng = np.random.default_rng(9)
    args = lstm_problem(rng, 3, 6, 2, 4)
    H, C, _ = rc.lstm_forward(*args)
    H5, C5, _ = rc.lstm_forward(args[0][:, :5], *args[1:])
    assert_same_bits((H[:, :5], C[:, :5]), (H5, C5))     # a step never looks ahead


def _layouts(a):
    """Equal copies of a in other layouts: strided, reversed, read-only,
    Fortran order, misaligned."""
    big = np.zeros(tuple(2 * s for s in a.shape))
    strided = big[tuple(slice(None, None, 2) for _ in a.shape)]
    strided[...] = a
    rev = np.ascontiguousarray(a[tuple(slice(None, None, -1) for _ in a.shape)])
    rev = rev[tuple(slice(None, None, -1) for _ in a.shape)]
    ro = a.copy()
    ro.flags.writeable = False
    return {"strided": strided, "reversed": rev, "read-only": ro, "fortran": np.asfortranarray(a),
            "misaligned": misaligned(np.ascontiguousarray(a))}


@pytest.mark.parametrize("layout", ["strided", "reversed", "read-only", "fortran", "misaligned"])
@pytest.mark.parametrize("name", list(FUNCS))
def test_any_layout_reads_the_same_values(name, layout):
    make, _, _ = FUNCS[name]
    args = make(np.random.default_rng(10), 5, 3, 4, 10)
    expect = as_tuple(getattr(rc, name)(*args))
    for k, a in enumerate(args):
        if not isinstance(a, np.ndarray):
            continue
        other = list(args)
        other[k] = _layouts(a)[layout]
        np.testing.assert_array_equal(other[k], a)
        assert_same_bits(getattr(rc, name)(*other), expect)
        assert_same_bits(other[k], a)      # the caller's array is only read


def test_time_slices_of_a_longer_array():
    rng = np.random.default_rng(11)
    args = list(gru_problem(rng, 4, 12, 3, 6))
    every_second = args[0][:, ::2]
    assert not every_second.flags.c_contiguous
    args[0] = every_second
    expect = rc.gru_forward(np.ascontiguousarray(every_second), *args[1:])
    assert_same_bits(rc.gru_forward(*args), expect)


def test_larger_weights_read_only_their_leading_part():
    rng = np.random.default_rng(12)
    X, W, U, b, u = lstm_problem(rng, 3, 4, 5, 6)
    big_W = rng.standard_normal((8, 30))
    big_W[:5, :24] = W
    big_U = rng.standard_normal((9, 27))
    big_U[:6, :24] = U
    big_b = np.concatenate([b, [1e300, np.nan]])
    assert_same_bits(rc.lstm_forward(X, big_W, big_U, big_b, u), rc.lstm_forward(X, W, U, b, u))


def test_results_are_new_independent_arrays():
    rng = np.random.default_rng(13)
    results = list(rc.lstm_forward(*lstm_problem(rng, 2, 3, 2, 3))) + \
        list(rc.gru_forward(*gru_problem(rng, 2, 3, 2, 3))) + [rc.simple_rnn_forward(*rnn_problem(rng, 2, 3, 2, 3))]
    for a in results:
        assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    for a in results:
        for other in results:
            assert a is other or not np.shares_memory(a, other)


def test_units_as_float_truncates():
    rng = np.random.default_rng(14)
    X, W, U, b, _ = lstm_problem(rng, 2, 2, 3, 2)
    assert_same_bits(rc.lstm_forward(X, W, U, b, 2.7), rc.lstm_forward(X, W, U, b, 2))
    assert_same_bits(rc.lstm_forward(X, W, U, b, np.int16(2)), rc.lstm_forward(X, W, U, b, 2))


# ---- against torch ----------------------------------------------------------------------------

def test_against_torch_rnn_and_lstm():
    torch = pytest.importorskip("torch")
    rng = np.random.default_rng(15)
    N, T, D, u = 4, 7, 5, 6
    X, W_xh, W_hh, b = rnn_problem(rng, N, T, D, u)
    rnn = torch.nn.RNN(D, u, batch_first=True, dtype=torch.float64)
    with torch.no_grad():
        rnn.weight_ih_l0.copy_(torch.from_numpy(W_xh.T))
        rnn.weight_hh_l0.copy_(torch.from_numpy(W_hh.T))
        rnn.bias_ih_l0.copy_(torch.from_numpy(b))
        rnn.bias_hh_l0.zero_()
        out, _ = rnn(torch.from_numpy(X))
    np.testing.assert_allclose(rc.simple_rnn_forward(X, W_xh, W_hh, b), out.numpy(), rtol=1e-12, atol=1e-13)

    X, W, U, b, _ = lstm_problem(rng, N, T, D, u)
    order = np.concatenate([np.arange(u, 2 * u), np.arange(u), np.arange(2 * u, 4 * u)])   # i, f, g, o
    lstm = torch.nn.LSTM(D, u, batch_first=True, dtype=torch.float64)
    with torch.no_grad():
        lstm.weight_ih_l0.copy_(torch.from_numpy(W[:, order].T))
        lstm.weight_hh_l0.copy_(torch.from_numpy(U[:, order].T))
        lstm.bias_ih_l0.copy_(torch.from_numpy(b[order]))
        lstm.bias_hh_l0.zero_()
        out, (h_n, c_n) = lstm(torch.from_numpy(X))
    H, C, _ = rc.lstm_forward(X, W, U, b, u)
    np.testing.assert_allclose(H, out.numpy(), rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(C[:, -1], c_n[0].numpy(), rtol=1e-12, atol=1e-13)
