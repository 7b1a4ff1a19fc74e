"""zephalux.accel._split_finder: best (feature, threshold) of one node, against
scikit-learn's depth-one trees and a plain Python walk of the sorted columns."""
import inspect
import re
import traceback
import types

import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from race_helpers import call_while_rewritten
from zephalux.accel import _split_finder as sf

clf = sf._best_split_classifier
reg = sf._best_split_regressor
NO_SPLIT = (None, None, None)


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


# ---- reference ---------------------------------------------------------------

def ref_split(X, y, min_samples_leaf, classifier):
    """The walk of every sorted column in plain Python floats (a square is
    x * x, as the power function with exponent 2 gives)."""
    n, n_features = X.shape
    if n < 2 * min_samples_leaf:
        return NO_SPLIT
    if classifier:
        classes = sorted(set(int(v) for v in y))
        index = {c: k for k, c in enumerate(classes)}
        if len(classes) < 2:
            return NO_SPLIT
        total = [0.0] * len(classes)
        for v in y:
            total[index[int(v)]] += 1.0

        def gini(counts, m):
            g = 1.0
            for c in counts:
                g -= (c / m) * (c / m)
            return g

        if gini(total, float(n)) < 1e-15:
            return NO_SPLIT
    else:
        s = s2 = 0.0
        for v in y:
            s += float(v)
            s2 += float(v) * float(v)
        base_var = s2 / n - (s / n) * (s / n) if n else float("nan")
        if base_var < 1e-15:
            return NO_SPLIT
    if n_features < 1:
        return NO_SPLIT
    best_score, best_thr, best_feat = 1e308, 0.0, -1
    for j in range(n_features):
        col = [float(v) for v in X[:, j]]
        order = np.argsort(np.array(col))
        left = [0.0] * (len(total) if classifier else 0)
        ls = ls2 = 0.0
        for p in range(n - 1):
            cur, nxt = order[p], order[p + 1]
            if classifier:
                left[index[int(y[cur])]] += 1.0
            else:
                ls += float(y[cur])
                ls2 += float(y[cur]) * float(y[cur])
            left_n = p + 1.0
            right_n = n - left_n
            cv, nv = col[cur], col[nxt]
            if cv == nv or min_samples_leaf > left_n or min_samples_leaf > right_n:
                continue
            if classifier:
                score = (right_n / n) * gini([t - l for t, l in zip(total, left)], right_n) + \
                    (left_n / n) * gini(left, left_n)
            else:
                right_var = (s2 - ls2) / right_n - ((s - ls) / right_n) * ((s - ls) / right_n)
                left_var = ls2 / left_n - (ls / left_n) * (ls / left_n)
                score = right_var * (right_n / n) + left_var * (left_n / n)
            if best_score > score:
                best_score, best_feat = score, j
                best_thr = (nv + cv) * 0.5
                if abs(best_thr) == float("inf") and abs(nv) != float("inf") and abs(cv) != float("inf"):
                    best_thr = nv * 0.5 + cv * 0.5
    if best_feat == -1:
        return NO_SPLIT
    return best_feat, best_thr, best_score


def same(got, expected):
    assert type(got) is tuple and len(got) == 3
    if expected == NO_SPLIT:
        assert got is NO_SPLIT_OBJECT
        return
    feat, thr, score = got
    assert type(feat) is int and type(thr) is float and type(score) is float
    assert feat == expected[0]
    for a, b in zip((thr, score), expected[1:]):
        assert (a != a and b != b) or np.float64(a).tobytes() == np.float64(b).tobytes(), (got, expected)


NO_SPLIT_OBJECT = clf(np.zeros((1, 1)), np.zeros(1, np.int64), 1)


# ---- module and functions ----------------------------------------------------------

def test_module_docstring_and_registration():
    assert sf.__name__ == "zephalux.accel._split_finder"
    doc = sf.__doc__.splitlines()
    assert doc[0] == "Accelerated decision-tree split search." and doc[1] == "" and len(doc) > 2
    assert sf.np is np
    names = [k for k, v in vars(sf).items() if callable(v) and getattr(v, "__module__", None) == sf.__name__]
    assert names == ["_best_split_classifier", "_best_split_regressor"]


@pytest.mark.parametrize("fn, summary", [
    (clf, "Find best (feature, threshold) for a classification node (Gini impurity)."),
    (reg, "Find best (feature, threshold) for a regression node (MSE reduction)."),
])
def test_function_metadata(fn, summary):
    assert fn.__doc__ == summary + "\n\n    Returns (best_feat, best_thr, best_score) or (None, None, None).\n    "
    assert fn.__module__ == "zephalux.accel._split_finder"
    assert fn.__qualname__ == fn.__name__
    assert list(inspect.signature(fn).parameters) == ["X", "y", "min_samples_leaf"]
    assert fn.__defaults__ is None


@pytest.mark.parametrize("fn, y", [(clf, np.zeros(2, np.int64)), (reg, np.zeros(2))])
def test_traceback_names_the_dotted_path(fn, y):
    with pytest.raises(ValueError) as info:
        fn(np.zeros((3, 1)), y, 1)
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "zephalux.accel._split_finder." + fn.__name__


def test_every_no_split_is_one_object_made_at_start_up():
    X = np.zeros((4, 1))
    results = [clf(X, np.zeros(4, np.int64), 1), clf(X[:1], np.zeros(1, np.int64), 1),
               reg(X, np.ones(4), 1), reg(X, np.arange(4.0), 3), clf(X[:, :0], np.arange(4), 1)]
    assert all(r is results[0] for r in results)
    assert results[0] == NO_SPLIT


# ---- against scikit-learn -------------------------------------------------------------

def float32_exact(rng, shape):
    return rng.standard_normal(shape).astype(np.float32).astype(np.float64)


def weighted_child_impurity(model, n):
    t = model.tree_
    return (t.n_node_samples[1] * t.impurity[1] + t.n_node_samples[2] * t.impurity[2]) / n


@pytest.mark.parametrize("seed", range(4))
def test_classifier_against_scikit_learn(seed):
    rng = np.random.default_rng(seed)
    n = 300
    X = float32_exact(rng, (n, 6))
    y = (X[:, seed % 6] + 0.5 * rng.standard_normal(n) > 0).astype(np.int64) + 2 * (rng.random(n) < 0.2)
    feat, thr, score = clf(X, y, 1)
    model = DecisionTreeClassifier(max_depth=1, random_state=0).fit(X, y)
    assert feat == model.tree_.feature[0]
    assert thr == model.tree_.threshold[0]
    assert score == pytest.approx(weighted_child_impurity(model, n), rel=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_regressor_against_scikit_learn(seed):
    rng = np.random.default_rng(seed)
    n = 300
    X = float32_exact(rng, (n, 6))
    y = X @ rng.standard_normal(6) + 0.1 * rng.standard_normal(n)
    feat, thr, score = reg(X, y, 1)
    model = DecisionTreeRegressor(max_depth=1, random_state=0).fit(X, y)
    assert feat == model.tree_.feature[0]
    assert thr == model.tree_.threshold[0]
    assert score == pytest.approx(weighted_child_impurity(model, n), rel=1e-9)


@pytest.mark.parametrize("min_samples_leaf", [5, 40])
def test_min_samples_leaf_against_scikit_learn(min_samples_leaf):
    rng = np.random.default_rng(9)
    X = float32_exact(rng, (120, 3))
    y = rng.integers(0, 2, 120)
    model = DecisionTreeClassifier(max_depth=1, min_samples_leaf=min_samples_leaf, random_state=0).fit(X, y)
    feat, thr, _ = clf(X, y, min_samples_leaf)
    assert (feat, thr) == (model.tree_.feature[0], model.tree_.threshold[0])


# ---- against the reference: ties, NaN, labels ---------------------------------------

def case_table():
    rng = np.random.default_rng(0)
    cases = []
    few = rng.integers(0, 4, (40, 3)).astype(np.float64)          # many equal values, ties
    cases.append(("ties", few, rng.integers(0, 3, 40), 1))
    cases.append(("ties msl 6", few, rng.integers(0, 3, 40), 6))
    nan_x = rng.standard_normal((30, 2))
    nan_x[[1, 7, 20], 0] = np.nan
    nan_x[4, 1] = np.nan
    cases.append(("nan in X", nan_x, rng.integers(0, 2, 30), 1))
    cases.append(("inf in X", np.array([[-np.inf], [1.0], [np.inf], [np.inf]]), np.array([0, 0, 1, 1]), 1))
    labels = rng.integers(0, 3, 50)
    X = rng.standard_normal((50, 4))
    for name, mapping in [("negative", [-9, -5, -1]), ("sparse", [3, 900, 77777]),
                          ("span above 100000", [0, 100000, 250000]),
                          ("int64 extremes", [-2 ** 63, 0, 2 ** 63 - 1]),
                          ("wide negative", [-2 ** 63, -2 ** 62, -5])]:
        cases.append((name, X, np.array(mapping, dtype=np.int64)[labels], 2))
    # The best split leaves a pure child of one sample and one of four with
    # Gini 3/8: (4/5) * (3/8) is 0.30000000000000004, whereas dividing the
    # product by n, (4 * (3/8)) / 5, rounds to 0.3.
    cases.append(("rounding order of the score", np.array([[9.0], [8.0], [8.0], [3.0], [8.0]]),
                  np.array([0, 1, 0, 0, 0]), 1))
    return cases


@pytest.mark.parametrize("name, X, y, msl", case_table(), ids=[c[0] for c in case_table()])
def test_classifier_matches_reference(name, X, y, msl):
    same(clf(X, y.astype(np.int64), msl), ref_split(X, y, msl, classifier=True))


def regressor_table():
    rng = np.random.default_rng(1)
    X = rng.integers(0, 5, (40, 3)).astype(np.float64)
    y = rng.standard_normal(40)
    nan_y = y.copy()
    nan_y[3] = np.nan
    big = rng.standard_normal((30, 2)) * 1e300
    return [
        ("ties", X, y, 1), ("ties msl 7", X, y, 7), ("nan target", X, nan_y, 1),
        ("huge values", big, rng.standard_normal(30), 1),
        ("inf target", X[:6], np.array([1.0, np.inf, 0.0, 2.0, 1.0, 3.0]), 1),
    ]


@pytest.mark.parametrize("name, X, y, msl", regressor_table(), ids=[c[0] for c in regressor_table()])
def test_regressor_matches_reference(name, X, y, msl):
    same(reg(X, y, msl), ref_split(X, y, msl, classifier=False))


def test_nan_target_does_not_stop_the_search():
    # base_var is NaN: the search runs, every score is NaN, none wins
    assert reg(np.array([[1.0], [2.0], [3.0]]), np.array([0.0, np.nan, 1.0]), 1) is NO_SPLIT_OBJECT


def test_nan_threshold_can_come_out():
    X = np.array([[1.0], [2.0], [np.nan]])
    got = clf(X, np.array([0, 0, 1]), 1)
    assert got[0] == 0 and np.isnan(got[1]) and got[2] == 0.0


# ---- documented cases --------------------------------------------------------------

X4 = np.array([[1.0], [2.0], [3.0], [4.0]])


def test_four_samples():
    assert clf(X4, np.array([0, 0, 1, 1]), 1) == (0, 2.5, 0.0)
    assert reg(X4, np.array([1.0, 1.0, 3.0, 3.0]), 1) == (0, 2.5, 0.0)


@pytest.mark.parametrize("fn, X, y, msl", [
    (clf, X4[:3], np.array([0, 1, 0]), 2),                 # too few samples
    (reg, X4[:3], np.array([0.0, 1.0, 0.0]), 2),
    (clf, X4, np.array([4, 4, 4, 4]), 1),                  # one class
    (reg, X4, np.array([2.5, 2.5, 2.5, 2.5]), 1),          # constant target
    (reg, X4, np.array([1.0, 1.0, 1.0, 1.0 + 1e-9]), 1),   # variance below 1e-15
    (clf, X4[:, :0], np.array([0, 1, 0, 1]), 1),           # no features
    (reg, X4[:, :0], np.array([0.0, 1.0, 0.0, 1.0]), 1),
    (clf, np.ones((4, 3)), np.array([0, 1, 0, 1]), 1),     # constant features
    (reg, np.ones((4, 3)), np.array([0.0, 1.0, 0.0, 1.0]), 1),
    (clf, X4, np.array([0, 1, 0, 1]), 3),                  # no admissible position
    (clf, X4[:0], np.zeros(0, np.int64), 0),               # no samples
    (reg, X4[:0], np.zeros(0), -1),
    (reg, X4[:1], np.zeros(1), 0),
])
def test_no_split_cases(fn, X, y, msl):
    assert fn(X, y, msl) is NO_SPLIT_OBJECT


@pytest.mark.parametrize("fn, y", [(clf, np.array([0, 1, 1, 0, 1, 0])), (reg, np.array([0.0, 2.0, 3.0, 0.5, 2.0, 1.0]))])
def test_min_samples_leaf_of_one_or_less_alike(fn, y):
    X = np.random.default_rng(0).standard_normal((6, 2))
    expected = fn(X, y, 1)
    for msl in (0, -5, -2 ** 31, True, 1.9):
        assert fn(X, y, msl) == expected


def test_label_sets_with_the_same_grouping_agree():
    X = np.random.default_rng(0).standard_normal((20, 3))
    grouping = np.random.default_rng(1).integers(0, 2, 20)
    expected = clf(X, grouping, 1)
    for pair in ([0, 200000], [-7, -3], [-2 ** 63, 2 ** 63 - 1], [5, 6]):
        assert clf(X, np.array(pair, dtype=np.int64)[grouping], 1) == expected


def test_identical_columns_and_equal_positions_keep_the_first():
    X = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0], [4.0, 4.0]])
    assert clf(X, np.array([0, 1, 1, 0]), 1)[0] == 0
    assert reg(X, np.array([0.0, 1.0, 1.0, 0.0]), 1)[0] == 0
    # positions 1 and 3 score the same: the lower threshold
    assert clf(X4, np.array([0, 1, 1, 0]), 1)[1] == 1.5


def test_exactly_min_samples_leaf_on_a_side_is_admissible():
    X = np.arange(6.0).reshape(-1, 1)
    assert clf(X, np.array([0, 0, 1, 1, 1, 1]), 2) == (0, 1.5, 0.0)
    feat, thr, _ = clf(X, np.array([0, 0, 1, 1, 1, 1]), 3)
    assert thr == 2.5


BIG = float(np.finfo(np.float64).max)


@pytest.mark.parametrize("a, b, thr", [
    # next + current overflows: next * 0.5 + current * 0.5
    (1e308, 1.5e308, 1.5e308 * 0.5 + 1e308 * 0.5),
    (-1e308, -1.7e308, -1e308 * 0.5 + -1.7e308 * 0.5),
    (BIG / 2, BIG, BIG * 0.5 + BIG / 2 * 0.5),
    # otherwise (next + current) * 0.5
    (1.0, 2.0, 1.5), (5e-324, 0.0, 0.0), (1e307, 2e307, (2e307 + 1e307) * 0.5),
])
def test_threshold_between_huge_neighbours_stays_between_them(a, b, thr):
    X = np.array([[a], [a], [b], [b]])
    for got in (clf(X, np.array([0, 0, 1, 1]), 1), reg(X, np.array([0.0, 0.0, 1.0, 1.0]), 1)):
        assert got[1] == thr and min(a, b) <= got[1] <= max(a, b)


# ---- inputs ---------------------------------------------------------------------------

def test_strided_and_read_only_inputs_read_in_place():
    rng = np.random.default_rng(4)
    X = rng.standard_normal((60, 5))
    yc = rng.integers(0, 3, 60)
    yr = rng.standard_normal(60)
    expected = clf(X, yc, 2), reg(X, yr, 2)
    big = np.zeros((120, 10))
    big[::2, ::2] = X
    ycs = np.zeros(180, np.int64)
    ycs[::3] = yc
    yrs = np.zeros(120)
    yrs[1::2] = yr
    assert clf(big[::2, ::2], ycs[::3], 2) == expected[0]
    assert reg(big[::2, ::2], yrs[1::2], 2) == expected[1]
    assert clf(np.asfortranarray(X), yc, 2) == expected[0]
    assert clf(X[::-1][::-1], yc[::-1][::-1], 2) == expected[0]
    ro_X, ro_y = X.copy(), yr.copy()
    ro_X.flags.writeable = ro_y.flags.writeable = False
    assert reg(ro_X, ro_y, 2) == expected[1]
    assert clf(X.view(np.ndarray), yc, 2) == expected[0]
    # unaligned data is read through its strides
    raw = np.zeros(X.nbytes + 8, np.uint8)
    unaligned = raw[1:1 + X.nbytes].view(np.float64).reshape(X.shape)
    unaligned[...] = X
    assert reg(unaligned, yr, 2) == expected[1]


BAD = "Argument '{}' has incorrect type (expected numpy.ndarray, got {})"


@pytest.mark.parametrize("fn, args, exc, msg", [
    (clf, (X4, np.zeros(4, np.int64)), TypeError,
     "_best_split_classifier() takes exactly 3 positional arguments (2 given)"),
    (reg, (X4, np.zeros(4), 1, 2), TypeError, "_best_split_regressor() takes exactly 3 positional arguments (4 given)"),
    # the integer first, then the type tests, then the buffers
    (clf, (None, None, "1"), TypeError, "an integer is required"),
    (clf, (None, None, 2 ** 31), OverflowError, "Python int too large to convert to C int"),
    (clf, (None, np.zeros(4, np.int64), 1), TypeError, BAD.format("X", "NoneType")),
    (clf, (X4.tolist(), np.zeros(4, np.int64), 1), TypeError, BAD.format("X", "list")),
    (clf, (np.zeros(4), None, 1), TypeError, BAD.format("y", "NoneType")),
    (reg, (X4, [1.0, 2.0, 3.0, 4.0], 1), TypeError, BAD.format("y", "list")),
    (clf, (np.zeros(4), np.zeros(4, np.int32), 1), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (clf, (X4.astype(np.float32), np.zeros(4, np.int64), 1), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (clf, (X4, np.zeros(4, np.int32), 1), ValueError, "Buffer dtype mismatch, expected 'INT_t' but got 'int'"),
    (clf, (X4, np.zeros(4), 1), ValueError, "Buffer dtype mismatch, expected 'INT_t' but got 'double'"),
    (reg, (X4, np.zeros(4, np.int64), 1), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (reg, (X4, np.zeros((4, 1)), 1), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (clf, (X4.astype(">f8"), np.zeros(4, np.int64), 1), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
    # the length of y right after its buffer, before the sample count
    (clf, (X4, np.zeros(3, np.int64), 5), ValueError, "y must match the number of samples"),
    (reg, (X4, np.zeros(5), 1), ValueError, "y must match the number of samples"),
])
def test_refusals_in_order(fn, args, exc, msg):
    with raises(exc, msg):
        fn(*args)


def test_arguments_by_keyword():
    y = np.array([0, 0, 1, 1])
    assert clf(min_samples_leaf=1, y=y, X=X4) == (0, 2.5, 0.0)
    with raises(TypeError, "_best_split_classifier() got an unexpected keyword argument 'x'"):
        clf(x=X4, y=y, min_samples_leaf=1)
    with raises(TypeError, "_best_split_classifier() got multiple values for keyword argument 'X'"):
        clf(X4, y, 1, X=X4)


# ---- NumPy through `np`, at each use ------------------------------------------------

class SpyNumpy(types.SimpleNamespace):
    """numpy with argsort and unique counted or replaced."""

    def __init__(self, unique=None, argsort=None):
        super().__init__()
        self.calls = []
        self._unique, self._argsort = unique or np.unique, argsort or np.argsort

    def __getattr__(self, name):
        return getattr(np, name)

    def unique(self, a):
        self.calls.append(("unique", a))
        return self._unique(a)

    def argsort(self, a):
        self.calls.append(("argsort", a.copy()))
        return self._argsort(a)


def test_numpy_is_called_through_np_at_each_use(monkeypatch):
    spy = SpyNumpy()
    monkeypatch.setattr(sf, "np", spy)
    X = np.random.default_rng(0).standard_normal((10, 3))
    y = np.arange(10) % 3
    clf(X, y, 1)
    assert [c[0] for c in spy.calls] == ["unique", "argsort", "argsort", "argsort"]
    assert spy.calls[0][1] is y
    for j in range(3):
        np.testing.assert_array_equal(spy.calls[1 + j][1], X[:, j])
    # too few samples: no label is read, no NumPy call
    spy.calls.clear()
    assert clf(X, y, 6) is NO_SPLIT_OBJECT and spy.calls == []
    assert reg(X, np.ones(10), 6) is NO_SPLIT_OBJECT and spy.calls == []


def test_errors_of_numpy_pass_through(monkeypatch):
    def failing(a):
        raise RuntimeError("from numpy")
    monkeypatch.setattr(sf, "np", SpyNumpy(argsort=failing))
    with raises(RuntimeError, "from numpy"):
        reg(X4, np.array([0.0, 1.0, 0.0, 1.0]), 1)


@pytest.mark.parametrize("spy, exc, msg", [
    # classes that miss a label of y (as when another thread rewrites y)
    (SpyNumpy(unique=lambda a: np.array([0, 1], np.int64)), ValueError, "y must not change during the call"),
    (SpyNumpy(unique=lambda a: np.array([1, 0, 2], np.int64)), IndexError, "Out of bounds on buffer access (axis 0)"),
    (SpyNumpy(unique=lambda a: np.array([0, 1], np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'INT_t' but got 'int'"),
    # sort orders that index outside the column
    (SpyNumpy(argsort=lambda a: np.arange(len(a))[::-1] + 1), IndexError, "Out of bounds on buffer access (axis 0)"),
    (SpyNumpy(argsort=lambda a: np.arange(len(a) - 1)), IndexError, "Out of bounds on buffer access (axis 0)"),
    (SpyNumpy(argsort=lambda a: -np.ones(len(a), np.intp)), IndexError, "Out of bounds on buffer access (axis 0)"),
])
def test_inconsistent_numpy_results_raise_instead_of_reading_outside(monkeypatch, spy, exc, msg):
    monkeypatch.setattr(sf, "np", spy)
    with raises(exc, msg):
        clf(np.arange(6.0).reshape(-1, 1), np.array([0, 1, 2, 0, 1, 2]), 1)


def test_labels_rewritten_during_the_search_never_index_outside():
    # The other thread swaps the labels for values that np.unique(y) may not
    # have seen; the class counts are only ever indexed by a checked class.
    rng = np.random.default_rng(0)
    good = rng.integers(0, 3, 3000)
    bad = good.copy()
    bad[::5] = 2 ** 62
    bad[1::5] = -2 ** 63
    y = good.copy()
    X = rng.standard_normal((3000, 2))
    assert call_while_rewritten(lambda: clf(X, y, 1), [(y, bad, good)]) > 0
