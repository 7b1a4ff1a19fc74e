"""_binned_trees.fit_hist_tree: one histogram gradient tree, against a NumPy
reference that follows the builder step by step."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _binned_trees as bt
from hist_tree_reference import assert_same_tree, ref_fit
from lock_probe import back_to_back, lockout_share
from race_helpers import call_while_rewritten

fit = bt.fit_hist_tree


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def codes(rows):
    return np.array(rows, dtype=np.int32)


# ---- module ------------------------------------------------------------------

def test_module_registration_and_docstrings():
    assert bt.__doc__ == "Accelerated histogram tree kernels."
    names = [k for k, v in vars(bt).items() if callable(v) and not k.startswith("__")]
    assert names == ["fit_hist_tree", "predict_hist_tree"]
    assert bt.fit_hist_tree.__doc__.splitlines()[-1] == "Fit one histogram tree"
    assert bt.predict_hist_tree.__doc__.splitlines()[-1] == "Predict one histogram tree"
    assert bt.fit_hist_tree.__doc__.startswith("fit_hist_tree(arg0: ")
    assert ") -> tuple" in bt.fit_hist_tree.__doc__


def test_positional_only():
    X, g, h = codes([[0], [1]]), np.zeros(2), np.ones(2)
    with pytest.raises(TypeError):
        fit(X=X, g=g, h=h, min_leaf=1, max_depth=1, l2=0.0)
    with pytest.raises(TypeError):
        fit(X, g, h, 1, 1)


# ---- against the reference -------------------------------------------------------

def random_problem(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(8, 60))
    n_features = int(rng.integers(1, 5))
    # codes with gaps: a random subset of 0..11 per feature
    X = np.stack([rng.choice(np.sort(rng.choice(12, int(rng.integers(1, 6)), replace=False)), n)
                  for _ in range(n_features)], axis=1).astype(np.int32)
    g = rng.standard_normal(n)
    kind = seed % 4
    if kind == 0:
        h = np.ones(n)
    elif kind == 1:
        h = rng.random(n) * 2.0
    elif kind == 2:       # zero and negative hessians
        h = rng.choice([0.0, -0.5, 1.0, 2.0], n)
    else:                 # NaN gradients
        h = rng.random(n) + 0.5
        g[rng.random(n) < 0.1] = np.nan
    min_leaf = int(rng.integers(1, 4))
    max_depth = int(rng.integers(0, 7))
    l2 = [0.0, 0.5, -0.0, 3.0][seed % 4 if seed % 5 else 1]
    return X, g, h, min_leaf, max_depth, l2


@pytest.mark.parametrize("seed", range(40))
def test_random_problems_match_reference_bit_for_bit(seed):
    X, g, h, min_leaf, max_depth, l2 = random_problem(seed)
    assert_same_tree(fit(X, g, h, min_leaf, max_depth, l2), ref_fit(X, g, h, min_leaf, max_depth, l2))


def test_nan_l2_and_nan_hessians_are_accepted():
    rng = np.random.default_rng(7)
    X = rng.integers(0, 4, (30, 2)).astype(np.int32)
    g, h = rng.standard_normal(30), rng.random(30)
    assert_same_tree(fit(X, g, h, 1, 3, np.nan), ref_fit(X, g, h, 1, 3, np.nan))
    h[4] = np.nan
    tree = fit(X, g, h, 1, 3, 0.0)
    assert_same_tree(tree, ref_fit(X, g, h, 1, 3, 0.0))
    # a NaN hessian sum keeps the root a leaf whose value is NaN
    assert tree[0][0] == -1 and np.isnan(tree[4][0])


@pytest.mark.parametrize("spacing, n_rows, n_features", [
    (300, 60, 3),            # two-byte codes, one histogram block per node
    (2000, 4000, 3),         # codes up to 18000, one block per node
    (7000, 60, 3),           # codes up to 63000 over few rows: one feature at a time
    (6000, 4000, 20),        # two-byte codes, a block too large for all features
    (7300, 20000, 2),        # codes above 65535, dense histograms for the large nodes
    (100003, 80, 3),         # sparse codes: only the bins that hold rows are formed
    (238609294, 80, 3),      # the largest code allowed, 2147483646
])
def test_wide_codes_give_the_tree_of_their_ranks(spacing, n_rows, n_features):
    # Codes c * spacing hold the same rows in the same order as codes c, so
    # the tree is the same with every threshold scaled: an empty bin never
    # becomes a threshold, except bin 0.
    rng = np.random.default_rng(spacing)
    small = rng.integers(0, 10, (n_rows, n_features)).astype(np.int32)
    g = rng.standard_normal(n_rows)
    h = rng.random(n_rows) + 0.1
    expected = ref_fit(small, g, h, 2, 6, 0.25)
    got = fit(small * np.int32(spacing), g, h, 2, 6, 0.25)
    internal = expected[0] >= 0
    scaled = np.where(internal, expected[1] * np.int64(spacing), -1).astype(np.int32)
    assert_same_tree(got, expected[:1] + (scaled,) + expected[2:])


def test_a_code_near_the_limit_costs_no_histogram_of_its_size():
    X = codes([[0], [2147483646], [5], [2147483646]])
    tree = fit(X, np.array([1.0, -1.0, 1.0, -1.0]), np.ones(4), 1, 1, 0.0)
    assert tree[0].tolist() == [0, -1, -1] and tree[1].tolist() == [5, -1, -1]
    np.testing.assert_array_equal(tree[4], [0.0, -1.0, 1.0])


# ---- documented cases ------------------------------------------------------------

def test_four_rows_split_at_bin_one():
    tree = fit(codes([[0], [1], [2], [3]]), np.array([-1.0, -1.0, 1.0, 1.0]), np.ones(4), 1, 1, 0.0)
    assert [a.tolist() for a in tree[:4]] == [[0, -1, -1], [1, -1, -1], [1, -1, -1], [2, -1, -1]]
    assert tree[4].tolist() == [0.0, 1.0, -1.0]


@pytest.mark.parametrize("X, g, h, min_leaf, max_depth, l2, value", [
    # max_depth 0: one leaf, -sum(g) / (max(1e-12, sum(h)) + l2)
    ([[0], [1], [2]], [1.0, 2.0, 4.0], [1.0, 1.0, 1.0], 1, 0, 0.5, -7.0 / 3.5),
    # fewer than 2 * min_leaf rows
    ([[0], [1], [2]], [1.0, 2.0, 4.0], [1.0, 1.0, 1.0], 2, 5, 0.0, -7.0 / 3.0),
    # every feature holds one code
    ([[3, 0], [3, 0], [3, 0]], [1.0, 2.0, 4.0], [1.0, 1.0, 1.0], 1, 5, 0.0, -7.0 / 3.0),
    # no candidate leaves a hessian sum of min_leaf on both sides
    ([[0], [1], [2]], [1.0, 2.0, 4.0], [0.5, 0.5, 0.5], 1, 5, 0.0, -7.0 / 1.5),
    # all hessians 0 and l2 0: the floor 1e-12
    ([[0], [1], [2]], [1.0, 2.0, 4.0], [0.0, 0.0, 0.0], 1, 5, 0.0, -7.0 / 1e-12),
])
def test_single_leaf_cases(X, g, h, min_leaf, max_depth, l2, value):
    tree = fit(codes(X), np.array(g), np.array(h), min_leaf, max_depth, l2)
    assert [a.tolist() for a in tree[:4]] == [[-1]] * 4
    assert tree[4].tolist() == [value]


def test_ties_keep_feature_zero_and_gaps_give_the_lowest_bin():
    g, h = np.array([-1.0, -1.0, 1.0, 1.0]), np.ones(4)
    tree = fit(codes([[0, 0], [0, 0], [5, 5], [5, 5]]), g, h, 1, 1, 0.0)
    assert tree[0][0] == 0 and tree[1][0] == 0
    tree = fit(codes([[0, 0], [0, 0], [1, 5], [1, 5]]), g, h, 1, 1, 0.0)
    assert tree[0][0] == 0 and tree[1][0] == 0
    tree = fit(codes([[2, 0], [2, 0], [2, 5], [2, 5]]), g, h, 1, 1, 0.0)
    assert tree[0][0] == 1 and tree[1][0] == 0


def test_zero_and_negative_gains_split():
    # Constant gradients: every gain is 0 (equal left and right means), so
    # the first admissible threshold splits.
    tree = fit(codes([[0], [1], [2]]), np.ones(3), np.ones(3), 1, 1, 0.0)
    assert tree[1][0] == 0
    # l2 > 0 makes the same splits lose: the gain is negative, and still splits
    tree = fit(codes([[0], [1]]), np.ones(2), np.ones(2), 1, 1, 10.0)
    assert tree[0].tolist() == [0, -1, -1]


def test_pre_order_numbering_left_subtree_first():
    X = codes([[0], [1], [2], [3], [4], [5], [6], [7]])
    g = np.array([-3.0, -2.0, -1.0, 0.5, 0.5, 1.0, 2.0, 3.0])
    tree = fit(X, g, np.ones(8), 1, 3, 0.0)
    assert_same_tree(tree, ref_fit(X, g, np.ones(8), 1, 3, 0.0))
    feature, _, left, right, _ = tree
    assert len(feature) == 13
    # pre-order: every internal node's left child follows it directly, and its
    # right child follows the whole left subtree
    def size(u):
        return 1 if feature[u] < 0 else 1 + size(left[u]) + size(right[u])
    for u in np.flatnonzero(feature >= 0):
        assert left[u] == u + 1 and right[u] == u + 1 + size(left[u])


def test_inputs_are_converted_and_left_unchanged():
    rng = np.random.default_rng(3)
    X = rng.integers(0, 6, (40, 6)).astype(np.int32)
    g, h = rng.standard_normal(40), rng.random(40) + 0.5
    expected = fit(X, g, h, 2, 4, 0.1)
    wide = np.zeros((40, 12), dtype=np.int32)
    wide[:, ::2] = X
    before = wide.copy()
    assert_same_tree(fit(wide[:, ::2], g, h, 2, 4, 0.1), expected)           # strided
    np.testing.assert_array_equal(wide, before)
    assert_same_tree(fit(X.astype(np.float64), list(g), tuple(h), 2, 4, 0.1), expected)
    assert_same_tree(fit(X.astype(np.int64), g.astype(np.float32).astype(np.float64), h, 2, 4, 0.1),
                     fit(X, g.astype(np.float32).astype(np.float64), h, 2, 4, 0.1))
    ro = X.copy()
    ro.flags.writeable = False
    assert_same_tree(fit(ro, g, h, 2, 4, 0.1), expected)
    assert_same_tree(fit(X, g, h, np.int64(2), np.int32(4), np.float32(0.1)),
                     fit(X, g, h, 2, 4, float(np.float32(0.1))))


# ---- refusals --------------------------------------------------------------------

X4, G4, H4 = codes([[0], [1], [2], [3]]), np.zeros(4), np.ones(4)


@pytest.mark.parametrize("args, msg", [
    ((codes([0, 1]), G4[:2], H4[:2], 1, 1, 0.0), "X must be 2D and g/h must be 1D"),
    ((X4, G4.reshape(2, 2), H4, 1, 1, 0.0), "X must be 2D and g/h must be 1D"),
    ((X4, G4, 1.0, 1, 1, 0.0), "X must be 2D and g/h must be 1D"),
    # the dimensions come before the lengths
    ((codes([0, 1, 2]), G4[:2], H4[:3], 1, 1, 0.0), "X must be 2D and g/h must be 1D"),
    ((X4, G4[:3], H4, 1, 1, 0.0), "X, g, and h must contain the same number of rows"),
    ((X4, G4, H4[:3], 1, 1, 0.0), "X, g, and h must contain the same number of rows"),
    ((X4[:0], G4[:0], H4[:0], 1, 1, 0.0), "X must be non-empty"),
    ((X4[:, :0], G4, H4, 1, 1, 0.0), "X must be non-empty"),
    # emptiness before the parameters
    ((X4[:, :0], G4, H4, 0, 1, 0.0), "X must be non-empty"),
    ((X4, G4, H4, 0, 1, 0.0), "min_leaf, max_depth, and l2 must be valid"),
    ((X4, G4, H4, 1, -1, 0.0), "min_leaf, max_depth, and l2 must be valid"),
    ((X4, G4, H4, 1, 1, -0.5), "min_leaf, max_depth, and l2 must be valid"),
    ((X4, G4, H4, 1, 1, -np.inf), "min_leaf, max_depth, and l2 must be valid"),
    # bin codes after the parameters
    ((codes([[0], [-1]]), G4[:2], H4[:2], 1, 1, 0.0), "X must contain bin codes between 0 and 2147483646"),
    ((codes([[0], [2147483647]]), G4[:2], H4[:2], 1, 1, 0.0),
     "X must contain bin codes between 0 and 2147483646"),
    ((codes([[-5], [1]]), G4[:2], H4[:2], 0, 1, 0.0), "min_leaf, max_depth, and l2 must be valid"),
    # a NaN forced to int32 is a negative code
    ((np.array([[0.0], [np.nan]]), G4[:2], H4[:2], 1, 1, 0.0), "X must contain bin codes between 0 and 2147483646"),
])
def test_refusals_in_order(args, msg):
    with raises(ValueError, msg), np.errstate(invalid="ignore"):
        fit(*args)


def test_a_bad_code_anywhere_is_found():
    X = np.random.default_rng(0).integers(0, 200, (5000, 7)).astype(np.int32)
    for flat in (0, 4097, X.size - 1):
        bad = X.copy()
        bad.flat[flat] = -3
        with raises(ValueError, "X must contain bin codes between 0 and 2147483646"):
            fit(bad, np.zeros(5000), np.ones(5000), 1, 2, 0.0)
    # a wide code late in the array switches the private copy to wider codes
    wide = X.copy()
    wide.flat[X.size - 1] = 70000
    assert fit(wide, np.ones(5000), np.ones(5000), 1, 0, 0.0)[4].tolist() == [-5000.0 / 5000.0]


@pytest.mark.parametrize("min_leaf, max_depth, l2", [
    (2 ** 31, 1, 0.0), (1, 2 ** 31, 0.0), (1, -2 ** 31 - 1, 0.0), (1.0, 1, 0.0), (1, 1, "0"), (None, 1, 0.0),
])
def test_parameter_types_refused_by_binding(min_leaf, max_depth, l2):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fit(X4, G4, H4, min_leaf, max_depth, l2)


def test_unconvertible_array_refused_by_binding():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fit([[0], ["a"]], G4[:2], H4[:2], 1, 1, 0.0)


# ---- deep trees, memory, lock ----------------------------------------------------

def test_chain_tree_thousands_deep_on_a_small_thread_stack():
    # Zero gradients over distinct codes: every gain is 0, so the first
    # admissible threshold wins and each node splits one row off. The build
    # runs on a thread with a 256 KiB stack; the row storage stays linear
    # in the rows (two ids per row), not quadratic along the chain.
    code = textwrap.dedent("""
        import resource, threading
        import numpy as np
        import _binned_trees as bt
        n = 8000
        X = np.arange(n, dtype=np.int32)[::-1].reshape(-1, 1).copy()
        g, h = np.zeros(n), np.ones(n)
        bt.fit_hist_tree(X[:50], g[:50], h[:50], 1, 100, 0.0)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        threading.stack_size(256 * 1024)
        out = {}
        def run():
            out["tree"] = bt.fit_hist_tree(X, g, h, 1, 2**31 - 1, 0.0)
            out["pred"] = bt.predict_hist_tree(X, *out["tree"])
        t = threading.Thread(target=run)
        t.start()
        t.join()
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        feature, threshold, left, right, value = out["tree"]
        ids = np.arange(2 * n - 1)
        internal = (ids % 2 == 0) & (ids < 2 * n - 2)
        assert np.array_equal(feature, np.where(internal, 0, -1))
        assert np.array_equal(threshold, np.where(internal, ids // 2, -1))
        assert np.array_equal(left, np.where(internal, ids + 1, -1))
        assert np.array_equal(right, np.where(internal, ids + 2, -1))
        assert np.all(value == 0.0) and np.all(np.signbit(value[~internal]))
        assert np.all(out["pred"] == 0.0)
        print(grown_kib)
        """)
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    # n^2 / 2 row ids along the chain would be 128 MB
    assert int(result.stdout.split()[-1]) < 40 * 1024


def test_fit_releases_the_lock():
    rng = np.random.default_rng(0)
    X = rng.integers(0, 255, (100000, 10)).astype(np.int32)
    g, h = rng.standard_normal(100000), np.ones(100000)
    elapsed, share = lockout_share(back_to_back(fit, (X, g, h, 20, 8, 0.0), 18))
    assert share < 0.5, (elapsed, share)


def test_codes_rewritten_during_the_fit_are_never_followed():
    # The other thread puts negative and huge codes into X while fits run.
    rng = np.random.default_rng(0)
    good = rng.integers(0, 50, (4000, 2)).astype(np.int32)
    bad = good.copy()
    bad[::7] = -2 ** 31
    bad[3::7] = 2 ** 31 - 1
    X = good.copy()
    g, h = rng.standard_normal(4000), np.ones(4000)
    assert call_while_rewritten(lambda: fit(X, g, h, 1, 12, 0.0), [(X, bad, good)]) > 0
