"""zephalux.accel._recurrent_cells: registration, argument binding and the
order of the checks (units conversion, type tests, buffers, allocations,
"units must be positive", weight sizes)."""
import inspect
import re

import numpy as np
import pytest

from zephalux.accel import _recurrent_cells as rc


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def valid(name, N=2, T=3, D=4, u=3):
    """A valid call as keyword arguments."""
    X = np.zeros((N, T, D))
    if name == "simple_rnn_forward":
        return dict(X=X, W_xh=np.zeros((D, u)), W_hh=np.zeros((u, u)), b=np.zeros(u))
    if name == "lstm_forward":
        return dict(X=X, W=np.zeros((D, 4 * u)), U=np.zeros((u, 4 * u)), b=np.zeros(4 * u), units=u)
    return dict(X=X, W_zr=np.zeros((D, 2 * u)), W_h=np.zeros((D, u)), U_zr=np.zeros((u, 2 * u)),
                U_h=np.zeros((u, u)), b_zr=np.zeros(2 * u), b_h=np.zeros(u), units=u)


PARAMS = {
    "simple_rnn_forward": ["X", "W_xh", "W_hh", "b"],
    "lstm_forward": ["X", "W", "U", "b", "units"],
    "gru_forward": ["X", "W_zr", "W_h", "U_zr", "U_h", "b_zr", "b_h", "units"],
}
DOCS = {"simple_rnn_forward": None, "lstm_forward": "Run the project's f/i/g/o LSTM recurrence.",
        "gru_forward": "Run the project's z/r/h GRU recurrence."}
ARRAYS = {name: [p for p in params if p != "units"] for name, params in PARAMS.items()}
NDIM = {"X": 3, "b": 1, "b_zr": 1, "b_h": 1}


def call(name, **changes):
    kwargs = valid(name)
    kwargs.update(changes)
    return getattr(rc, name)(**kwargs)


def test_registration():
    assert rc.__doc__ == "Forward kernels for recurrent layers."
    assert [k for k, v in vars(rc).items() if callable(v) and not k.startswith("_")] == list(PARAMS)
    for name, params in PARAMS.items():
        f = getattr(rc, name)
        assert f.__module__ == "zephalux.accel._recurrent_cells"
        assert f.__doc__ == DOCS[name]
        assert list(inspect.signature(f).parameters) == params
        assert all(p.default is inspect.Parameter.empty for p in inspect.signature(f).parameters.values())


@pytest.mark.parametrize("name", list(PARAMS))
def test_positional_and_keyword_binding(name):
    kwargs = valid(name)
    positional = list(kwargs.values())
    by_position, by_keyword = getattr(rc, name)(*positional), getattr(rc, name)(**kwargs)
    assert type(by_position) is type(by_keyword) is (np.ndarray if name == "simple_rnn_forward" else tuple)
    for a, b in zip(by_position if isinstance(by_position, tuple) else (by_position,),
                    by_keyword if isinstance(by_keyword, tuple) else (by_keyword,)):
        np.testing.assert_array_equal(a, b)
    n = len(positional)
    s = "" if n == 1 else "s"
    with raises(TypeError, f"{name}() takes exactly {n} positional argument{s} ({n - 1} given)"):
        getattr(rc, name)(*positional[:-1])
    with raises(TypeError, f"{name}() takes exactly {n} positional argument{s} ({n + 1} given)"):
        getattr(rc, name)(*positional, None)
    with raises(TypeError, f"{name}() got an unexpected keyword argument 'V'"):
        getattr(rc, name)(*positional, V=1)
    with raises(TypeError, f"{name}() got multiple values for keyword argument 'X'"):
        getattr(rc, name)(*positional[:1], X=positional[0], **dict(list(kwargs.items())[1:]))


def _wrong_type(param):
    return f"Argument '{param}' has incorrect type (expected numpy.ndarray, got NoneType)"


def _case_table():
    cases = []
    for name, bias in (("lstm_forward", "b"), ("gru_forward", "b_zr")):
        cases += [
            (name, dict(units="2"), TypeError, "an integer is required"),
            (name, dict(units=None, X=None), TypeError, "an integer is required"),        # units first
            (name, dict(units=2 ** 31), OverflowError, None),
            (name, dict(units=-2 ** 31 - 1), OverflowError, None),
            (name, dict(units=0), ValueError, "units must be positive"),
            (name, dict(units=0, X=np.zeros((0, 3, 4))), ValueError, "units must be positive"),
            (name, dict(units=0, X=np.zeros((2, 0, 4))), ValueError, "units must be positive"),
            (name, dict(units=-1), ValueError, "negative dimensions are not allowed"),
            (name, dict(units=-1, X=np.zeros((0, 0, 4))), ValueError, "negative dimensions are not allowed"),
            (name, {"units": -1, bias: None}, TypeError, _wrong_type(bias)),
        ]
    for name, arrays in ARRAYS.items():
        for k, p in enumerate(arrays):
            nd = NDIM.get(p, 2)
            cases += [
                (name, {p: None}, TypeError, _wrong_type(p)),
                (name, {p: [[0.0]]}, TypeError,
                 f"Argument '{p}' has incorrect type (expected numpy.ndarray, got list)"),
                (name, {p: np.zeros((4,) * nd, np.float32)}, ValueError,
                 "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
                (name, {p: np.zeros((4,) * nd, ">f8")}, ValueError,
                 "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
                (name, {p: np.zeros((4,) * (nd + 1))}, ValueError,
                 f"Buffer has wrong number of dimensions (expected {nd}, got {nd + 1})"),
                (name, {p: np.zeros((4,) * (nd % 3 + 1), np.int64)}, ValueError,   # dimensions checked first
                 f"Buffer has wrong number of dimensions (expected {nd}, got {nd % 3 + 1})"),
            ]
            # Every type test runs before the first buffer is taken.
            if k + 1 < len(arrays):
                later = arrays[k + 1]
                cases.append((name, {p: np.zeros(1, np.float32), later: None}, TypeError, _wrong_type(later)))
    return cases


CASES = _case_table()


@pytest.mark.parametrize("name, changes, exc, msg", CASES,
                         ids=[f"{c[0]}-{'-'.join(c[1])}-{i}" for i, c in enumerate(CASES)])
def test_error_order(name, changes, exc, msg):
    with pytest.raises(exc) as info:
        call(name, **changes)
    if msg is not None:
        assert str(info.value) == msg


# Undersized weights: (function, parameter, shape too small on one axis), valid
# sizes D = 4, u = 3.
UNDERSIZED = [
    ("simple_rnn_forward", "W_xh", (3, 3)), ("simple_rnn_forward", "W_xh", (4, 2)),
    ("simple_rnn_forward", "W_hh", (3, 2)), ("simple_rnn_forward", "b", (2,)),
    ("lstm_forward", "W", (3, 12)), ("lstm_forward", "W", (4, 11)), ("lstm_forward", "U", (2, 12)),
    ("lstm_forward", "U", (3, 11)), ("lstm_forward", "b", (11,)),
    ("gru_forward", "W_zr", (3, 6)), ("gru_forward", "W_zr", (4, 5)), ("gru_forward", "W_h", (4, 2)),
    ("gru_forward", "W_h", (3, 3)), ("gru_forward", "U_zr", (2, 6)), ("gru_forward", "U_zr", (3, 5)),
    ("gru_forward", "U_h", (3, 2)), ("gru_forward", "U_h", (2, 3)), ("gru_forward", "b_zr", (5,)),
    ("gru_forward", "b_h", (2,)),
]


@pytest.mark.parametrize("N, T", [(2, 3), (0, 3), (2, 0)])
@pytest.mark.parametrize("name, param, shape", UNDERSIZED)
def test_undersized_weights_refused_whatever_the_batch(name, param, shape, N, T):
    kwargs = valid(name)
    kwargs["X"] = np.zeros((N, T, 4))
    kwargs[param] = np.zeros(shape)
    with raises(ValueError, f"{param} has the wrong shape"):
        getattr(rc, name)(**kwargs)


@pytest.mark.parametrize("name", list(ARRAYS))
def test_first_undersized_weight_is_named(name):
    kwargs = valid(name)
    weights = ARRAYS[name][1:]
    for p in weights:
        kwargs[p] = np.zeros((1,) * NDIM.get(p, 2))
    with raises(ValueError, f"{weights[0]} has the wrong shape"):
        getattr(rc, name)(**kwargs)
    if name != "simple_rnn_forward":
        # "units must be positive" comes first
        with raises(ValueError, "units must be positive"):
            getattr(rc, name)(**dict(kwargs, units=0))


@pytest.mark.parametrize("units", [2 ** 30, 2 ** 31 - 1])
@pytest.mark.parametrize("name", ["lstm_forward", "gru_forward"])
def test_gate_widths_do_not_wrap(name, units):
    # 2u, 3u and 4u of a large `units` in 64 bits: an empty batch allocates
    # nothing, and the small weights are refused rather than passed as wide
    # enough by a wrapped width.
    with raises(ValueError, f"{ARRAYS[name][1]} has the wrong shape"):
        call(name, units=units, X=np.zeros((0, 2, 4)))


@pytest.mark.no_sanitizer
def test_impossible_result_is_numpys_memory_error():
    X = np.broadcast_to(np.zeros((1, 1, 1)), (2 ** 40, 2 ** 10, 1))
    with pytest.raises(MemoryError):
        rc.simple_rnn_forward(X, np.zeros((1, 1)), np.zeros((1, 1)), np.zeros(1))
    with pytest.raises(MemoryError):
        call("gru_forward", X=X, units=1)
