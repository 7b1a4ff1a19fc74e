"""zephalux.estimation._gauss_update: the Kalman predict and update steps, bit
for bit against the same NumPy operations in Python and against filterpy, with
the conversions, checks and NumPy errors in their order."""
import re

import numpy as np
import pytest

from zephalux.estimation import _gauss_update as gu

DIMS = "Buffer has wrong number of dimensions (expected 2, got {})"
NO_B = "Control input provided but no control matrix B is available"


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


# ---- the same operations in Python -------------------------------------------------

def col(v):
    return np.asarray(v, dtype=np.float64).reshape(-1, 1)


def mat(v):
    return np.asarray(v, dtype=np.float64)


def predict_reference(x, P, F, Q, B=None, u=None):
    x, P, F, Q = col(x), mat(P), mat(F), mat(Q)
    x_pred = F @ x
    if u is not None:
        x_pred = x_pred + (mat(B) @ col(u))
    return x_pred.ravel(), ((F @ P) @ F.T) + Q


def update_from(x, P, y, H, R):
    S = ((H @ P) @ H.T) + R
    PHt = P @ H.T
    K = np.linalg.solve(S, PHt.T).T
    x_post = x + (K @ y)
    I = np.eye(P.shape[0], dtype=np.float64)
    return x_post.ravel(), (I - (K @ H)) @ P


def update_reference(x, P, z, H, R):
    x, P, z, H, R = col(x), mat(P), col(z), mat(H), mat(R)
    return update_from(x, P, z - (H @ x), H, R)


def problem(n=5, m=2, p=3, seed=0):
    rng = np.random.default_rng(seed)
    F = np.eye(n) + 0.1 * rng.standard_normal((n, n))
    M = rng.standard_normal((n, n))
    return dict(x=rng.standard_normal(n), P=M @ M.T / n + np.eye(n), F=F, Q=0.01 * np.eye(n) + 0.001,
                B=rng.standard_normal((n, m)), u=rng.standard_normal(m), H=rng.standard_normal((p, n)),
                R=0.2 * np.eye(p) + 0.05, z=rng.standard_normal(p))


def assert_same(got, want):
    assert type(got) is tuple and len(got) == 2
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.shape == w.shape
        np.testing.assert_array_equal(g, w)


# ---- registration ------------------------------------------------------------------

def test_registration():
    assert gu.__doc__ == "Accelerated hot paths for Kalman-style filters."
    assert gu.kalman_predict.__doc__ == "Run the linear Kalman predict step."
    assert gu.kalman_update.__doc__ == "Run the linear Kalman update step."
    assert gu.kalman_update_innovation.__doc__ == "Run a Kalman update when the innovation vector is already computed."
    assert gu.kalman_predict.__defaults__ == (None, None)
    assert gu.kalman_update.__defaults__ is None
    assert gu.kalman_update_innovation.__code__.co_varnames == ("x", "P", "innovation", "H", "R")
    assert gu.kalman_update.__module__ == "zephalux.estimation._gauss_update"
    one = np.ones((1, 1))
    with raises(TypeError, "kalman_update() takes exactly 5 positional arguments (4 given)"):
        gu.kalman_update(one, one, one, one)
    with raises(TypeError, "kalman_predict() takes at least 4 positional arguments (3 given)"):
        gu.kalman_predict(one, one, one)
    with raises(TypeError, "kalman_predict() got multiple values for keyword argument 'x'"):
        gu.kalman_predict(one, one, one, one, x=one)


# ---- the steps -------------------------------------------------------------------------

def test_steps_are_the_numpy_operations_bit_for_bit():
    d = problem()
    assert_same(gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"]),
                predict_reference(d["x"], d["P"], d["F"], d["Q"]))
    assert_same(gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], d["B"], d["u"]),
                predict_reference(d["x"], d["P"], d["F"], d["Q"], d["B"], d["u"]))
    assert_same(gu.kalman_update(d["x"], d["P"], d["z"], d["H"], d["R"]),
                update_reference(d["x"], d["P"], d["z"], d["H"], d["R"]))
    y = d["z"] - d["H"] @ d["x"]
    assert_same(gu.kalman_update_innovation(d["x"], d["P"], y, d["H"], d["R"]),
                gu.kalman_update(d["x"], d["P"], d["z"], d["H"], d["R"]))


def test_a_filter_loop_hands_the_belief_back():
    d = problem(seed=1)
    x, P = d["x"], d["P"]
    xr, Pr = x, P
    for _ in range(20):
        x, P = gu.kalman_predict(x, P, d["F"], d["Q"], d["B"], d["u"])
        x, P = gu.kalman_update(x, P, d["z"], d["H"], d["R"])
        xr, Pr = predict_reference(xr, Pr, d["F"], d["Q"], d["B"], d["u"])
        xr, Pr = update_reference(xr, Pr, d["z"], d["H"], d["R"])
    assert_same((x, P), (xr, Pr))


def test_against_filterpy():
    kalman = pytest.importorskip("filterpy.kalman")
    d = problem(seed=2)
    x, P = gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], d["B"], d["u"])
    xf, Pf = kalman.predict(d["x"].reshape(-1, 1), d["P"], d["F"], d["Q"], d["u"].reshape(-1, 1), d["B"])
    np.testing.assert_allclose(x, xf.ravel(), rtol=1e-10)
    np.testing.assert_allclose(P, Pf, rtol=1e-10)
    x, P = gu.kalman_update(d["x"], d["P"], d["z"], d["H"], d["R"])
    xf, Pf = kalman.update(d["x"].reshape(-1, 1), d["P"], d["z"].reshape(-1, 1), d["R"], d["H"])
    np.testing.assert_allclose(x, xf.ravel(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(P, Pf, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("shape", [None, (-1, 1), (1, -1)])
def test_vectors_are_columns_whatever_their_shape(shape):
    d = problem()
    def shaped(v):
        return list(v) if shape is None else v.reshape(shape)
    assert_same(gu.kalman_predict(shaped(d["x"]), d["P"], d["F"], d["Q"], d["B"], shaped(d["u"])),
                predict_reference(d["x"], d["P"], d["F"], d["Q"], d["B"], d["u"]))
    assert_same(gu.kalman_update(shaped(d["x"]), d["P"], shaped(d["z"]), d["H"], d["R"]),
                update_reference(d["x"], d["P"], d["z"], d["H"], d["R"]))


def test_results_are_new_and_arguments_untouched():
    d = problem()
    x = d["x"].reshape(-1, 1).copy()
    frozen = {k: v.copy() for k, v in d.items()}
    args = dict(d, x=x)
    for v in args.values():
        v.flags.writeable = False
    results = [gu.kalman_predict(x, d["P"], d["F"], d["Q"], d["B"], d["u"]),
               gu.kalman_update(x, d["P"], d["z"], d["H"], d["R"]),
               gu.kalman_update_innovation(x, d["P"], d["z"], d["H"], d["R"])]
    for mean, cov in results:
        assert mean.ndim == 1 and mean.flags.writeable and cov.flags.writeable
        for v in args.values():
            assert not np.shares_memory(mean, v) and not np.shares_memory(cov, v)
    for k, v in frozen.items():
        np.testing.assert_array_equal(d[k], v)
    np.testing.assert_array_equal(x.ravel(), frozen["x"])


def test_control_term():
    d = problem()
    plain = gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"])
    # with u None, B is ignored whatever it is
    assert_same(gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], "not an array"), plain)
    assert_same(gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], B=object()), plain)
    with raises(ValueError, NO_B):
        gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], None, d["u"])
    # the mean's product comes first: its shape error wins over the missing B
    with pytest.raises(ValueError, match="matmul"):
        gu.kalman_predict(np.ones(4), d["P"], d["F"], d["Q"], None, d["u"])
    # B is converted before u
    with pytest.raises(ValueError, match="could not convert string to float: 'b'"):
        gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], "b", "u")
    # a B of more than two dimensions makes a three-dimensional mean
    with raises(ValueError, DIMS.format(3)):
        gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], d["B"][None], d["u"])


def test_scalar_state():
    one = [[1.0]]
    mean, cov = gu.kalman_predict(0.5, one, [[2.0]], [[0.1]])
    assert mean.tolist() == [1.0] and cov.tolist() == [[4.1]]
    with raises(ValueError, DIMS.format(0)):
        gu.kalman_predict(0.5, 1.0, one, one)
    with raises(ValueError, DIMS.format(1)):
        gu.kalman_predict(0.5, [1.0], one, one)
    # None as a vector is one NaN element; as a matrix it is 0-d
    mean, _ = gu.kalman_update(None, one, 1.0, one, one)
    assert np.isnan(mean).all() and mean.shape == (1,)
    for position in range(1, 5):
        args = [0.5, one, one, one, one]
        if position == 2:
            continue
        args[position] = None
        with raises(ValueError, DIMS.format(0)):
            gu.kalman_update(*args)


def test_broadcast_noise_and_converted_inputs():
    d = problem()
    assert_same(gu.kalman_predict(d["x"], d["P"], d["F"], [[0.5]]),
                predict_reference(d["x"], d["P"], d["F"], [[0.5]]))
    assert_same(gu.kalman_update(d["x"], d["P"], d["z"], d["H"], [[0.5]]),
                update_reference(d["x"], d["P"], d["z"], d["H"], [[0.5]]))
    ints = np.arange(4).reshape(2, 2)
    assert_same(gu.kalman_predict([1, 2], ints + 3, np.eye(2, dtype=bool), ints.astype(np.float32)),
                predict_reference([1, 2], ints + 3, np.eye(2, dtype=bool), ints.astype(np.float32)))


def test_identity_update_and_singular_innovation():
    n = 3
    z = np.array([1.0, -2.0, 0.5])
    mean, cov = gu.kalman_update(np.zeros(n), np.eye(n), z, np.eye(n), np.zeros((n, n)))
    np.testing.assert_array_equal(mean, z)
    np.testing.assert_array_equal(cov, np.zeros((n, n)))
    with pytest.raises(np.linalg.LinAlgError):
        gu.kalman_update(np.zeros(n), np.eye(n), z, np.zeros((n, n)), np.zeros((n, n)))
    with pytest.raises(np.linalg.LinAlgError):
        gu.kalman_update_innovation(np.zeros(n), np.eye(n), z, np.zeros((n, n)), np.zeros((n, n)))


def test_numpy_errors_pass_through():
    d = problem()
    with pytest.raises(ValueError) as ours:
        gu.kalman_update(d["x"], d["P"], d["z"], d["H"][:, :4], d["R"])
    with pytest.raises(ValueError) as theirs:
        update_reference(d["x"], d["P"], d["z"], d["H"][:, :4], d["R"])
    assert str(ours.value) == str(theirs.value)
    with pytest.raises(ValueError, match="could not be broadcast"):
        gu.kalman_update(d["x"], d["P"], d["z"], d["H"], np.eye(2))
    with pytest.raises(ValueError, match="inhomogeneous"):
        gu.kalman_predict([[1.0], [1.0, 2.0]], d["P"], d["F"], d["Q"])


def test_numpy_is_reached_through_np(numpy_spy):
    d = problem()
    expected = gu.kalman_update(d["x"], d["P"], d["z"], d["H"], d["R"])
    calls = numpy_spy(gu)
    assert_same(gu.kalman_update(d["x"], d["P"], d["z"], d["H"], d["R"]), expected)
    assert calls == ["asarray", "float64"] * 5 + ["linalg", "eye", "float64"]
    calls.clear()
    gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], d["B"], d["u"])
    assert calls == ["asarray", "float64"] * 6


def test_a_replaced_numpy_function_is_called(monkeypatch):
    # np.asarray is looked up at every use, also when np is NumPy itself.
    seen = []
    original = np.asarray

    def asarray(*args, **kwargs):
        seen.append(kwargs.get("dtype"))
        return original(*args, **kwargs)

    d = problem()
    monkeypatch.setattr(np, "asarray", asarray)
    gu.kalman_predict(d["x"], d["P"], d["F"], d["Q"], d["B"], d["u"])
    assert seen == [np.float64] * 6
