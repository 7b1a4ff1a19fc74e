"""_binned_trees.predict_hist_tree: the leaf value each row reaches, against
a NumPy traversal; tree checks, cycles, the lock."""
import re

import numpy as np
import pytest

import _binned_trees as bt
from cpp_check import needs_compiler, run_check_program
from hist_tree_reference import assert_same_values, ref_predict
from lock_probe import back_to_back, lockout_share
from race_helpers import call_while_rewritten

predict = bt.predict_hist_tree


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def tree(feature, threshold, left, right, value):
    i32 = lambda a: np.array(a, dtype=np.int32)   # noqa: E731
    return i32(feature), i32(threshold), i32(left), i32(right), np.array(value, dtype=np.float64)


def random_tree(rng, n_features, n_internal, shuffle):
    """A random binary tree with any int32 thresholds, nodes optionally in a
    random order (the root stays node 0)."""
    feature, threshold, left, right = [-1], [-1], [-1], [-1]
    leaves = [0]
    for _ in range(n_internal):
        u = leaves.pop(int(rng.integers(len(leaves))))
        feature[u] = int(rng.integers(n_features))
        threshold[u] = int(rng.integers(-3, 12))
        for side in (left, right):
            side[u] = len(feature)
            leaves.append(len(feature))
            feature.append(-1), threshold.append(-1), left.append(-1), right.append(-1)
    value = rng.standard_normal(len(feature))
    arrays = tree(feature, threshold, left, right, value)
    return renumbered(rng, arrays) if shuffle else arrays


def renumbered(rng, arrays):
    """The same tree with its nodes in a random order (the root stays node 0)."""
    n = len(arrays[0])
    perm = np.concatenate([[0], 1 + rng.permutation(n - 1)])
    new_id = np.empty_like(perm)
    new_id[perm] = np.arange(n)
    arrays = [a[perm] for a in arrays]
    for k in (2, 3):
        arrays[k] = np.where(arrays[k] >= 0, new_id[arrays[k]], -1)
    return tree(*arrays)


@pytest.mark.parametrize("seed", range(12))
def test_random_trees_match_numpy_traversal(seed):
    rng = np.random.default_rng(seed)
    n_features = int(rng.integers(1, 6))
    X = rng.integers(-5, 15, (int(rng.integers(1, 300)), n_features)).astype(np.int32)
    t = random_tree(rng, n_features, int(rng.integers(0, 40)), shuffle=seed % 2 == 1)
    got = predict(X, *t)
    assert got.dtype == np.float64 and got.shape == (X.shape[0],) and got.flags.c_contiguous
    assert_same_values(got, ref_predict(X, *t))


def test_fitted_tree_gives_each_row_its_leaf_value():
    rng = np.random.default_rng(5)
    X = rng.integers(0, 30, (3000, 6)).astype(np.int32)
    g, h = rng.standard_normal(3000), rng.random(3000) + 0.5
    t = bt.fit_hist_tree(X, g, h, 5, 6, 1.0)
    feature, threshold, left, right, value = t
    got = predict(X, *t)
    # the rows of each leaf, from the fit's own partition
    expected = np.empty(3000)
    stack = [(0, np.arange(3000))]
    while stack:
        u, rows = stack.pop()
        if feature[u] < 0:
            G, H = 0.0, 0.0
            for r in rows:
                G += g[r]
                H += h[r]
            expected[rows] = value[u]
            assert value[u] == -G / (max(1e-12, H) + 1.0)
            continue
        codes = X[rows, feature[u]]
        stack += [(left[u], rows[codes <= threshold[u]]), (right[u], rows[codes > threshold[u]])]
    assert_same_values(got, expected)


def test_documented_cases():
    leaf = tree([-1], [-1], [-1], [-1], [2.5])
    np.testing.assert_array_equal(predict(np.zeros((3, 2), np.int32), *leaf), [2.5, 2.5, 2.5])
    np.testing.assert_array_equal(predict(np.zeros((3, 0), np.int32), *leaf), [2.5, 2.5, 2.5])
    assert predict(np.zeros((0, 2), np.int32), *leaf).shape == (0,)
    stump = tree([0, -1, -1], [4, -1, -1], [1, -1, -1], [2, -1, -1], [0.0, -1.0, 1.0])
    X = np.array([[3], [4], [5], [-2**31], [2**31 - 1]], dtype=np.int32)
    np.testing.assert_array_equal(predict(X, *stump), [-1.0, -1.0, 1.0, -1.0, 1.0])
    # nodes in any order: the root is node 0
    reordered = tree([0, -1, -1], [4, -1, -1], [2, -1, -1], [1, -1, -1], [0.0, 1.0, -1.0])
    np.testing.assert_array_equal(predict(X, *reordered), [-1.0, -1.0, 1.0, -1.0, 1.0])
    # a leaf's threshold and value are any numbers; an internal node's value is ignored
    odd = tree([0, -1, -1], [4, 7, -9], [1, -1, -1], [2, -1, -1], [np.nan, -np.inf, -0.0])
    assert_same_values(predict(X[:3], *odd), [-np.inf, -np.inf, -0.0])


def test_cycles():
    X = np.zeros((2, 1), np.int32)
    loop = tree([0, -1], [0, -1], [0, -1], [0, -1], [0.0, 1.0])
    with raises(ValueError, "histogram tree contains a cycle"):
        predict(X, *loop)
    # no row, no step: nothing to notice
    assert predict(X[:0], *loop).shape == (0,)
    # a cycle that no row enters is never noticed
    side_loop = tree([0, -1, 0], [5, -1, 0], [1, -1, 2], [2, -1, 2], [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(predict(X, *side_loop), [1.0, 1.0])
    # a row taking the looping side, after others: the error, nothing returned
    X2 = np.array([[0]] * 20 + [[9]], np.int32)
    with raises(ValueError, "histogram tree contains a cycle"):
        predict(X2, *side_loop)
    # a long path that is not a cycle is fine: n_nodes - 1 steps
    n = 1001
    ids = np.arange(n)
    chain = tree(np.where(ids < n - 1, 0, -1), np.where(ids < n - 1, 0, -1),
                 np.where(ids < n - 1, n - 1, -1), np.where(ids < n - 1, ids + 1, -1), ids * 1.0)
    np.testing.assert_array_equal(predict(np.array([[1]] * 9 + [[0]], np.int32), *chain), [n - 1.0] * 10)


# ---- rows walked in blocks ------------------------------------------------------
# Rows advance together in blocks (the tail of a call in smaller ones), and
# the tree is looked up from register tables of its first 32, 64 or 128 nodes
# while the rows can only be there: row counts around the block sizes, trees
# around the table sizes and deeper than the tables, nodes in any order.

@needs_compiler
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_traversal_kernels(tmp_path, opt):
    # every path below the module (a call takes only the one its processor and sizes choose)
    run_check_program("layers_trees/hist_predict_check.cpp", tmp_path, opt)


@pytest.mark.parametrize("n_rows", [0, 1, 7, 8, 9, 17, 63, 64, 65, 129, 3001])
@pytest.mark.parametrize("n_internal", [10, 40, 150])
def test_row_counts_around_the_blocks(n_rows, n_internal):
    rng = np.random.default_rng(n_rows * 1000 + n_internal)
    X = rng.integers(-5, 15, (n_rows, 3)).astype(np.int32)
    t = random_tree(rng, 3, n_internal, shuffle=True)
    assert_same_values(predict(X, *t), ref_predict(X, *t))


def chain(length):
    """Internal node 2k tests column k % 2 against threshold k; its left child
    is leaf 2k + 1, its right child the next internal node (the last one's a
    leaf). A row whose codes are c goes left at node 2·max(c, 0), or runs to
    the final leaf when c >= length."""
    ids = np.arange(2 * length + 1)
    internal = (ids % 2 == 0) & (ids < 2 * length)
    return tree(np.where(internal, ids // 2 % 2, -1), np.where(internal, ids // 2, -1),
                np.where(internal, ids + 1, -1), np.where(internal, ids + 2, -1), ids + 0.25)


@pytest.mark.parametrize("length", [20, 127, 300])
def test_rows_leave_a_deep_chain_at_every_depth(length):
    rng = np.random.default_rng(length)
    codes = rng.integers(-1, length + 2, 500).astype(np.int32)
    X = np.stack([codes, codes], axis=1)
    c = np.maximum(codes, 0)
    expected = np.where(c < length, 2 * c + 1, 2 * length) + 0.25
    for t in (chain(length), renumbered(rng, chain(length))):
        got = predict(X, *t)
        assert_same_values(got, expected)
        assert_same_values(got, ref_predict(X, *t))


@pytest.mark.parametrize("n_rows", [9, 64, 1000])
@pytest.mark.parametrize("where", [0, 0.5, 1])
def test_a_cycle_only_one_row_enters(n_rows, where):
    # the root's right child loops back to the root: only codes above 5 go round
    loop = tree([0, -1, 1], [5, -1, 100], [1, -1, 0], [2, -1, 0], [0.0, 1.5, 0.0])
    X = np.zeros((n_rows, 2), np.int32)
    np.testing.assert_array_equal(predict(X, *loop), np.full(n_rows, 1.5))
    X[int(where * (n_rows - 1)), 0] = 6
    with raises(ValueError, "histogram tree contains a cycle"):
        predict(X, *loop)


F, T, L, R, V = tree([0, -1, -1], [1, -1, -1], [1, -1, -1], [2, -1, -1], [0.0, 1.0, 2.0])
X2 = np.zeros((2, 2), np.int32)


@pytest.mark.parametrize("args, msg", [
    ((X2[0], F, T, L, R, V), "invalid histogram tree arrays"),
    ((X2, F.reshape(3, 1), T, L, R, V), "invalid histogram tree arrays"),
    ((X2, F[:0], T[:0], L[:0], R[:0], V[:0]), "invalid histogram tree arrays"),
    ((X2, F, T[:2], L, R, V), "invalid histogram tree arrays"),
    ((X2, F, T, L, R, V[:2]), "invalid histogram tree arrays"),
    ((X2, F, T, L, R, V.reshape(1, 3)), "invalid histogram tree arrays"),
    ((X2, F, T, L, R, 1.0), "invalid histogram tree arrays"),
    ((X2, [-2, -1, -1], T, L, R, V), "tree feature index is out of range"),
    ((X2, [2, -1, -1], T, L, R, V), "tree feature index is out of range"),
    ((X2[:, :0], F, T, L, R, V), "tree feature index is out of range"),
    ((X2, F, T, [3, -1, -1], R, V), "tree child index is out of range"),
    ((X2, F, T, [-1, -1, -1], R, V), "tree child index is out of range"),
    ((X2, F, T, L, [1, -1, 3], V), "leaf node must not have children"),
    ((X2, [-1, -1, -1], T, L, R, V), "leaf node must not have children"),
    ((X2, F, T, L, [-1, -1, -1], V), "tree child index is out of range"),
    ((X2, [0, -1, 0], T, L, [2, -1, 3], V), "tree child index is out of range"),
    # nodes in order: node 1's bad feature is met before node 2's bad child
    ((X2, [0, 5, 0], T, L, [2, -1, 7], V), "tree feature index is out of range"),
    ((X2, [0, -1, -1], T, L, [2, 0, -1], V), "leaf node must not have children"),
])
def test_refusals_in_order(args, msg):
    with raises(ValueError, msg):
        predict(*args)


def test_inputs_are_converted():
    rng = np.random.default_rng(2)
    X = rng.integers(0, 10, (50, 4)).astype(np.int32)
    t = random_tree(rng, 4, 12, shuffle=True)
    expected = predict(X, *t)
    wide = np.zeros((50, 8), np.int32)
    wide[:, 1::2] = X
    np.testing.assert_array_equal(predict(wide[:, 1::2], *t), expected)
    np.testing.assert_array_equal(predict(X.astype(np.float64).tolist(), *[list(a) for a in t]), expected)
    np.testing.assert_array_equal(predict(X.astype(np.int64), *[a.astype(np.int64) for a in t[:4]], t[4]), expected)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        predict(X, *t[:4], ["a"] * len(t[0]))
    with pytest.raises(TypeError):
        predict(X=X)


def test_predict_releases_the_lock():
    rng = np.random.default_rng(0)
    X = rng.integers(0, 255, (400000, 10)).astype(np.int32)
    t = bt.fit_hist_tree(X[:20000], rng.standard_normal(20000), np.ones(20000), 5, 10, 0.0)
    elapsed, share = lockout_share(back_to_back(predict, (X, *t), 115))
    assert share < 0.5, (elapsed, share)


def test_tree_rewritten_during_prediction_is_never_followed_outside():
    # The other thread swaps a valid chain for one whose features and
    # children point outside the arrays or back up the chain.
    n = 3000
    ids = np.arange(n)
    internal = ids < n - 1
    good = tree(np.where(internal, 0, -1), np.where(internal, 5, -1), np.where(internal, n - 1, -1),
                np.where(internal, ids + 1, -1), ids * 1.0)
    bad = [a.copy() for a in good]
    bad[0][1::2] = 7
    bad[2][::3] = 2 ** 31 - 1
    bad[3][::2] = 0
    live = [a.copy() for a in good]
    X = np.full((200, 1), 9, np.int32)
    pairs = [(live[k], bad[k], good[k]) for k in (0, 2, 3)]
    assert call_while_rewritten(lambda: predict(X, *live), pairs) > 0
