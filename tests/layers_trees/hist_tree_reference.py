"""Plain NumPy references for the histogram trees of _binned_trees: the fit
follows the builder step by step (each bin and running sum accumulated in row
order, the same double operations in the same order), the prediction walks
the node arrays one row at a time."""
import numpy as np

LOWEST = -np.finfo(np.float64).max


def ref_fit(X, g, h, min_leaf, max_depth, l2):
    """The five tree arrays (feature, threshold, left, right, value)."""
    X = np.asarray(X, dtype=np.int64)
    g = np.asarray(g, dtype=np.float64)
    h = np.asarray(h, dtype=np.float64)
    l2 = np.float64(l2)
    n_features = X.shape[1]
    nodes = []

    def grow(rows, depth):
        node = len(nodes)
        nodes.append([-1, -1, -1, -1, 0.0])
        G = np.float64(0.0)
        H = np.float64(0.0)
        for r in rows:
            G += g[r]
            H += h[r]
        Ha = np.float64(1e-12) if H < 1e-12 else H
        best_gain, best_feature, best_bin = LOWEST, -1, -1
        if depth < max_depth and len(rows) >= 2 * min_leaf:
            parent = G * G / (l2 + Ha)
            for f in range(n_features):
                codes = X[rows, f]
                n_bins = int(codes.max()) + 1
                if n_bins <= 1:
                    continue
                hist_g = np.zeros(n_bins)
                hist_h = np.zeros(n_bins)
                np.add.at(hist_g, codes, g[rows])   # in row order
                np.add.at(hist_h, codes, h[rows])
                GL = np.cumsum(hist_g[:-1])         # running sums, in bin order
                HL = np.cumsum(hist_h[:-1])
                gain = ((G - GL) * (G - GL) / (l2 + (Ha - HL)) + GL * GL / (l2 + HL)) - parent
                admissible = ~((min_leaf > HL) | (min_leaf > Ha - HL)) & ~np.isnan(gain)
                if not admissible.any():
                    continue
                masked = np.where(admissible, gain, -np.inf)
                j = int(np.argmax(masked))          # the first of the largest
                if masked[j] > best_gain:
                    best_gain, best_feature, best_bin = masked[j], f, j
        if best_feature < 0:
            nodes[node][4] = (-G) / (Ha + l2)
            return node
        codes = X[rows, best_feature]
        nodes[node][0], nodes[node][1] = best_feature, best_bin
        nodes[node][2] = grow(rows[codes <= best_bin], depth + 1)
        nodes[node][3] = grow(rows[codes > best_bin], depth + 1)
        return node

    with np.errstate(all="ignore"):
        grow(np.arange(X.shape[0]), 0)
    cols = list(zip(*nodes))
    return tuple(np.array(c, dtype=np.int32) for c in cols[:4]) + (np.array(cols[4], dtype=np.float64),)


def ref_predict(X, feature, threshold, left, right, value):
    X = np.asarray(X)
    out = np.empty(X.shape[0])
    for i, row in enumerate(X):
        u = 0
        while feature[u] >= 0:
            u = right[u] if row[feature[u]] > threshold[u] else left[u]
        out[i] = value[u]
    return out


def assert_same_tree(got, expected):
    """The five arrays equal: int32 ids exactly, values bit for bit (any NaN
    matching any NaN)."""
    assert len(got) == 5
    for a, b in zip(got[:4], expected[:4]):
        assert a.dtype == np.int32 and a.ndim == 1
        np.testing.assert_array_equal(a, b)
    assert got[4].dtype == np.float64
    assert_same_values(got[4], expected[4])


def assert_same_values(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    assert a.shape == b.shape
    nan = np.isnan(a)
    np.testing.assert_array_equal(nan, np.isnan(b))
    np.testing.assert_array_equal(a[~nan].view(np.int64), b[~nan].view(np.int64))
