"""zephalux.utils._tallies: confusion-matrix counts, against scikit-learn."""
import re

import numpy as np
import pytest
from sklearn.metrics import confusion_matrix

from zephalux.utils import _tallies as tl


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


cmc = tl.confusion_matrix_counts


@pytest.mark.parametrize("kind", ["int64", "float64", "object", "str", "int32"])
def test_against_scikit_learn(kind):
    rng = np.random.default_rng(0)
    yt = rng.integers(0, 5, 300)
    yp = rng.integers(0, 5, 300)
    labels = np.array([3, 0, 4, 1, 2])
    convert = {"int64": lambda a: a, "float64": lambda a: a.astype(float), "object": lambda a: a.astype(object),
               "str": lambda a: a.astype(str), "int32": lambda a: a.astype(np.int32)}[kind]
    got = cmc(convert(yt), convert(yp), convert(labels))
    assert got.dtype == np.int64 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, confusion_matrix(yt, yp, labels=labels))


def test_many_labels():
    rng = np.random.default_rng(1)
    labels = rng.permutation(500)
    yt, yp = rng.choice(labels, 2000), rng.choice(labels, 2000)
    np.testing.assert_array_equal(cmc(yt, yp, labels), confusion_matrix(yt, yp, labels=labels))
    np.testing.assert_array_equal(cmc(yt.astype(float), yp.astype(float), labels.astype(float)),
                                  confusion_matrix(yt, yp, labels=labels))


def test_documented_cases():
    np.testing.assert_array_equal(cmc([], [], [1, 2]), np.zeros((2, 2)))
    assert cmc([], [], []).shape == (0, 0)
    np.testing.assert_array_equal(cmc(["a", "b"], ["b", "b"], ["a", "b"]), [[0, 1], [0, 1]])
    np.testing.assert_array_equal(cmc([1, 2], [1.0, 2.0], [1, 2]), [[1, 0], [0, 1]])
    np.testing.assert_array_equal(cmc([True, 0.0], [1, False], [0, 1]), [[1, 0], [0, 1]])
    # a repeated label keeps its last position; the other row and column stay zero
    np.testing.assert_array_equal(cmc([0, 1, 0], [1, 0, 0], [0, 1, 0]), [[0, 0, 0], [0, 0, 1], [0, 1, 1]])
    np.testing.assert_array_equal(cmc(np.array([0, 1, 0]), np.array([1, 0, 0]), np.array([0, 1, 0])),
                                  [[0, 0, 0], [0, 0, 1], [0, 1, 1]])
    np.testing.assert_array_equal(cmc([-0.0], [0.0], [0.0]), [[1]])


@pytest.mark.parametrize("yt, yp, labels, missing", [
    ([1, 2], [1, 2], [], 1),
    ([1, 2], [7, 2], [1, 2], 7),
    ([1, 9], [1, 2], [1, 2], 9),
    (np.array([1.0, np.nan]), np.array([1.0, 1.0]), np.array([1.0, np.nan]), "nan"),
    (["a"], ["zz"], ["a"], "zz"),
])
def test_missing_label_raises_keyerror_without_context(yt, yp, labels, missing):
    with pytest.raises(KeyError) as info:
        cmc(yt, yp, labels)
    (arg,) = info.value.args
    assert str(arg) == str(missing) or str(float(arg)) == str(missing)
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize("yt, yp, labels, exc, msg", [
    (5, [1], [1], ValueError, "y_true and y_pred must be 1D arrays"),
    ([1], [1], 5, ValueError, "labels must be a 1D array"),
    ([[1]], [1], [1], ValueError, "y_true and y_pred must be 1D arrays"),
    ([1], 5, [1], ValueError, "y_true and y_pred must be 1D arrays"),
    ([1, 2, 3], [1, 2], [1, 2, 3], ValueError, "y_true and y_pred must have the same length"),
    ([1], [1], [[1, 2]], TypeError, "unhashable type: 'numpy.ndarray'"),
    # the labels' map comes before the checks of the label arrays
    ([[1]], [1, 2], [[1, 2]], TypeError, "unhashable type: 'numpy.ndarray'"),
])
def test_refusals_in_order(yt, yp, labels, exc, msg):
    with raises(exc, msg):
        cmc(yt, yp, labels)


def test_unhashable_sample_propagates():
    yt = np.empty(1, dtype=object)
    yt[0] = [1]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        cmc(yt, [1], [1])


def test_keywords_and_strided_inputs():
    yt = np.arange(10)[::-2] % 3
    yp = (np.arange(10)[::2] % 3)[::-1]
    expect = confusion_matrix(yt, yp, labels=[0, 1, 2])
    np.testing.assert_array_equal(cmc(labels=np.array([0, 1, 2]), y_pred=yp, y_true=yt), expect)
