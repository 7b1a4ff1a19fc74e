"""_cluster_prims model steps: nearest-neighbour imputation, mean shift,
k-means assignment and accumulation, Gaussian-mixture densities and M-step."""
import math
import re

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _cluster_prims as cp

NAN = np.nan
INF = np.inf


def ordered_sqdist(A, B):
    """Squared distances summed feature by feature in increasing order."""
    s = np.zeros((A.shape[0], B.shape[0]))
    for f in range(A.shape[1]):
        t = A[:, None, f] - B[None, :, f]
        s = s + t * t
    return s


# ---------------------------------------------------------------- knn_impute

def impute_oracle(X, X_fit, k, weighted):
    """Row-by-row reference: partial distances over co-observed features,
    donors ranked by (distance, index)."""
    out = X.copy()
    for a in range(X.shape[0]):
        for i in range(X.shape[1]):
            if not np.isnan(X[a, i]):
                continue
            cands = []
            for j in range(X_fit.shape[0]):
                if np.isnan(X_fit[j, i]):
                    continue
                both = ~np.isnan(X[a]) & ~np.isnan(X_fit[j])
                if not both.any():
                    continue
                s = 0.0
                for l in np.flatnonzero(both):
                    t = X[a, l] - X_fit[j, l]
                    s += t * t
                cands.append((s, j))
            if not cands:
                continue
            chosen = sorted(cands)[:k]
            if weighted:
                total = wsum = 0.0
                for s, j in chosen:
                    w = 1.0 / max(1e-12, math.sqrt(s))
                    total += w * X_fit[j, i]
                    wsum += w
                out[a, i] = total / wsum
            else:
                total = 0.0
                for _, j in chosen:
                    total += X_fit[j, i]
                out[a, i] = total / len(chosen)
    return out


def with_holes(rng, shape, frac):
    X = rng.standard_normal(shape)
    X[rng.random(shape) < frac] = NAN
    return X


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("k", [1, 3, 50])
def test_knn_impute_matches_row_oracle(k, weighted):
    rng = np.random.default_rng(1)
    X = with_holes(rng, (25, 4), 0.3)
    X_fit = with_holes(rng, (30, 4), 0.2)
    X_fit[3] = NAN  # a reference row without any observed feature
    got = cp.knn_impute(X, X_fit, k, weighted)
    assert_array_equal(got, impute_oracle(X, X_fit, k, weighted))


@pytest.mark.parametrize("weights", ["uniform", "distance"])
def test_knn_impute_agrees_with_sklearn_on_complete_references(weights):
    # With complete reference rows sklearn's rescaled distances rank donors
    # the same way, and the rescaling cancels in the weighted mean.
    from sklearn.impute import KNNImputer

    rng = np.random.default_rng(2)
    X_fit = rng.standard_normal((60, 5))
    X = with_holes(rng, (40, 5), 0.25)
    X[0] = [NAN, 0.1, NAN, 0.3, NAN]
    expected = KNNImputer(n_neighbors=4, weights=weights).fit(X_fit).transform(X)
    got = cp.knn_impute(X, X_fit, 4, weights == "distance")
    assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("k", [2, 7, 40])
def test_knn_impute_ties_rank_by_index(k):
    # Small integers give many equal distances; the donors taken and the order
    # of the weighted sums follow (distance, index).
    rng = np.random.default_rng(9)
    X = rng.integers(0, 3, (30, 3)).astype(float)
    X[rng.random(X.shape) < 0.3] = NAN
    X_fit = rng.integers(0, 3, (60, 3)).astype(float)
    X_fit[rng.random(X_fit.shape) < 0.1] = NAN
    for weighted in (False, True):
        assert_array_equal(cp.knn_impute(X, X_fit, k, weighted), impute_oracle(X, X_fit, k, weighted))


def test_knn_impute_small_cases():
    X = np.array([[NAN, 0.0]])
    X_fit = np.array([[1.0, 0.0], [3.0, 2.0]])
    assert_array_equal(cp.knn_impute(X, X_fit, 2, False), [[2.0, 0.0]])
    w0 = 1.0 / 1e-12  # an exact duplicate gets the floored weight
    assert_array_equal(cp.knn_impute(X, X_fit, 2, True), [[(w0 * 1.0 + 0.5 * 3.0) / (w0 + 0.5), 0.0]])
    # More neighbours than references: every candidate is used.
    assert_array_equal(cp.knn_impute(X, X_fit, 10, False), [[2.0, 0.0]])
    # No co-observed feature, or no reference observing the feature: stays NaN.
    assert_array_equal(cp.knn_impute([[NAN, NAN]], X_fit, 1, False), [[NAN, NAN]])
    assert_array_equal(cp.knn_impute([[NAN, 1.0]], [[NAN, 0.0]], 1, False), [[NAN, 1.0]])


def test_knn_impute_reads_input_not_partial_result():
    # The second NaN of the row must not see the value imputed for the first.
    X = np.array([[NAN, NAN, 0.0]])
    X_fit = np.array([[5.0, NAN, 0.0], [NAN, 7.0, 1.0]])
    assert_array_equal(cp.knn_impute(X, X_fit, 1, False), [[5.0, 7.0, 0.0]])


def test_knn_impute_returns_new_array_and_keeps_inputs():
    X = np.array([[1.0, 2.0], [NAN, 4.0]])
    keep = X.copy()
    out = cp.knn_impute(X, X, 1, False)
    assert out is not X and not np.shares_memory(out, X)
    assert_array_equal(X, keep)
    assert_array_equal(out, [[1.0, 2.0], [1.0, 4.0]])
    full = np.arange(6.0).reshape(3, 2)
    assert_array_equal(cp.knn_impute(full, full, 2, True), full)


# ------------------------------------------------------------ meanshift_update

def meanshift_oracle(X, C, bandwidth):
    s = ordered_sqdist(C, X)
    out = C.copy()
    for a in range(C.shape[0]):
        sel = np.flatnonzero(s[a] <= bandwidth * bandwidth)
        if sel.size:
            total = np.zeros(X.shape[1])
            for j in sel:
                total = total + X[j]
            out[a] = total / sel.size
    return out


def test_meanshift_update_small_cases():
    X = [[0.0], [1.0], [5.0]]
    assert_array_equal(cp.meanshift_update(X, [[0.0], [5.0]], 1.0), [[0.5], [5.0]])
    # Far from every sample: unchanged. At exactly the bandwidth: included.
    assert_array_equal(cp.meanshift_update(X, [[100.0]], 1.0), [[100.0]])
    assert_array_equal(cp.meanshift_update([[0.0], [2.0]], [[1.0]], 1.0), [[1.0]])
    assert_array_equal(cp.meanshift_update([[0.0], [3.0]], [[1.0]], 1.0), [[0.0]])


def test_meanshift_update_matches_oracle():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((200, 3))
    C = rng.standard_normal((30, 3)) * 2
    assert_array_equal(cp.meanshift_update(X, C, 0.8), meanshift_oracle(X, C, 0.8))


# -------------------------------------------------------------- kmeans_assign

def test_kmeans_assign_matches_ordered_distances():
    rng = np.random.default_rng(4)
    X = rng.standard_normal((300, 5))
    C = rng.standard_normal((7, 5))
    labels, dist = cp.kmeans_assign(X, C)
    s = ordered_sqdist(X, C)
    assert labels.dtype == np.int64
    assert_array_equal(labels, s.argmin(axis=1))
    assert_array_equal(dist, s.min(axis=1))


def test_kmeans_assign_ties_go_to_lower_centre():
    X = [[0.0, 0.0], [1.0, 1.0], [3.0, 0.0]]
    labels, dist = cp.kmeans_assign(X, [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    assert_array_equal(labels, [0, 0, 0])
    assert_array_equal(dist, [1.0, 1.0, 4.0])  # squared, not rooted


# -------------------------------------------------------------- kmeans_update

def test_kmeans_update_matches_add_at():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((500, 4)) * 1e3
    labels = rng.integers(0, 6, 500)
    labels[labels == 2] = 3  # leave cluster 2 empty
    sums, counts = cp.kmeans_update(X, labels, 7)
    ref = np.zeros((7, 4))
    np.add.at(ref, labels, X)
    assert_array_equal(sums, ref)
    assert_array_equal(counts, np.bincount(labels, minlength=7))
    assert counts.dtype == np.int64 and counts[2] == 0 and not sums[2].any()


@pytest.mark.parametrize("labels", [[0, 2], [-1, 0], [0, 2**40]])
def test_kmeans_update_label_out_of_range(labels):
    with pytest.raises(ValueError, match=re.escape("labels must be between 0 and n_clusters - 1")):
        cp.kmeans_update([[1.0], [2.0]], labels, 2)


# ---------------------------------------------------------- gmm_log_gaussian

def test_gmm_log_gaussian_single_point():
    got = cp.gmm_log_gaussian([[0.0]], [[0.0]], [[[1.0]]], [0.0])
    assert got[0, 0] == -0.5 * math.log(2 * math.pi)
    assert got[0, 0] == pytest.approx(-0.9189385332046727, abs=0)


def test_gmm_log_gaussian_matches_scipy():
    from scipy.stats import multivariate_normal

    rng = np.random.default_rng(6)
    d, k = 3, 4
    X = rng.standard_normal((50, d))
    means = rng.standard_normal((k, d))
    covs = []
    for _ in range(k):
        A = rng.standard_normal((d, d))
        covs.append(A @ A.T + d * np.eye(d))
    precisions = np.array([np.linalg.inv(c) for c in covs])
    logdets = np.array([np.linalg.slogdet(c)[1] for c in covs])
    got = cp.gmm_log_gaussian(X, means, precisions, logdets)
    expected = np.column_stack(
        [multivariate_normal(means[i], covs[i]).logpdf(X) for i in range(k)])
    assert_allclose(got, expected, rtol=1e-10)


def test_gmm_log_gaussian_uses_precision_rows_as_given():
    # A non-symmetric precision is used unchanged: q = sum_r (P[r] . diff) * diff[r].
    P = np.array([[[1.0, 2.0], [0.0, 1.0]]])
    got = cp.gmm_log_gaussian([[1.0, 1.0]], [[0.0, 0.0]], P, [0.0])
    assert got[0, 0] == ((0.0 + math.log(6.283185307179586) * 2) + 4.0) * -0.5


# ----------------------------------------------------------------- gmm_m_step

def m_step_oracle(X, R, reg):
    n, d = X.shape
    nk = R.sum(axis=0) + 1e-12
    means = (R.T @ X) / nk[:, None]
    covs = []
    for j in range(R.shape[1]):
        D = X - means[j]
        covs.append((R[:, j, None] * D).T @ D / nk[j] + reg * np.eye(d))
    return nk / n, means, np.array(covs)


def test_gmm_m_step_matches_numpy():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((80, 3))
    R = rng.random((80, 4))
    R[:, 1] = 0.0  # an unused component
    w, mu, cov = cp.gmm_m_step(X, R, 1e-3)
    ew, emu, ecov = m_step_oracle(X, R, 1e-3)
    assert_allclose(w, ew, rtol=1e-13)
    assert_allclose(mu, emu, rtol=1e-12, atol=1e-15)
    assert_allclose(cov, ecov, rtol=1e-12, atol=1e-15)
    assert w[1] == 1e-12 / 80
    assert_array_equal(mu[1], 0.0)
    assert_array_equal(cov[1], 1e-3 * np.eye(3))


def test_gmm_m_step_guard_is_added_not_floored():
    w, mu, cov = cp.gmm_m_step([[0.0, 0.0]], [[1.0]], 0.5)
    assert_array_equal(w, [1.0 + 1e-12])
    assert_array_equal(mu, [[0.0, 0.0]])
    assert_array_equal(cov, [[[0.5, 0.0], [0.0, 0.5]]])
    _, mu, _ = cp.gmm_m_step([[3.0, 0.0]], [[1.0]], 0.0)
    assert mu[0, 0] == 3.0 / (1.0 + 1e-12) and mu[0, 0] != 3.0
    # -0.0 is an accepted regularisation.
    cp.gmm_m_step([[3.0, 0.0]], [[1.0]], -0.0)


# ------------------------------------------------------------------ errors

X2 = np.ones((3, 2))
C2 = np.ones((2, 2))
P2 = np.tile(np.eye(2), (2, 1, 1))
LD2 = np.zeros(2)
ERRORS = [
    # knn_impute: no-infinity checks (NaN allowed), width, neighbours.
    (cp.knn_impute, ([1.0, 2.0], X2, 1, False), "X must be a 2D array"),
    (cp.knn_impute, (np.ones((0, 2)), X2, 1, False), "X must be non-empty"),
    (cp.knn_impute, ([[INF, 1.0]], X2, 1, False), "X must not contain infinite values"),
    (cp.knn_impute, ([[NAN, 1.0]], [[1.0, -INF]], 1, False), "X_fit must not contain infinite values"),
    (cp.knn_impute, (X2, np.ones((3, 3)), 1, False), "X and X_fit must have the same number of features"),
    (cp.knn_impute, (X2, X2, 0, False), "n_neighbors must be at least 1"),
    # meanshift_update: bandwidth first, then X, centers, widths.
    (cp.meanshift_update, (np.ones(3), C2, 0.0), "bandwidth must be positive and finite"),
    (cp.meanshift_update, (X2, C2, NAN), "bandwidth must be positive and finite"),
    (cp.meanshift_update, (X2, C2, INF), "bandwidth must be positive and finite"),
    (cp.meanshift_update, ([[NAN, 0.0]], C2, 1.0), "X must contain only finite values"),
    (cp.meanshift_update, (X2, np.ones((0, 2)), 1.0), "centers must be non-empty"),
    (cp.meanshift_update, (X2, np.ones((2, 3)), 1.0), "X and centers must have the same number of features"),
    # kmeans_assign.
    (cp.kmeans_assign, (X2, [[INF, 0.0]]), "centers must contain only finite values"),
    (cp.kmeans_assign, (X2, np.ones((2, 3))), "arrays must have the same number of features"),
    # kmeans_update: X, n_clusters, labels shape.
    (cp.kmeans_update, (np.ones(3), [0, 0, 0], 0), "X must be a 2D array"),
    (cp.kmeans_update, (X2, [0, 0], 0), "n_clusters must be positive"),
    (cp.kmeans_update, (X2, [0, 0], 1), "labels must match the number of samples"),
    (cp.kmeans_update, (X2, [[0, 0, 0]], 1), "labels must match the number of samples"),
    # gmm_log_gaussian: X, means, widths, precisions shape, log-dets, precision values.
    (cp.gmm_log_gaussian, (X2, np.ones(2), P2, LD2), "means must be a 2D array"),
    (cp.gmm_log_gaussian, (X2, np.ones((2, 3)), P2, LD2), "arrays must have the same number of features"),
    (cp.gmm_log_gaussian, (X2, C2, np.eye(2), LD2),
     "precisions must have shape (n_components, n_features, n_features)"),
    (cp.gmm_log_gaussian, (X2, C2, np.ones((2, 2, 3)), LD2),
     "precisions must have shape (n_components, n_features, n_features)"),
    (cp.gmm_log_gaussian, (X2, C2, P2, np.zeros(3)), "log_determinants must match the expected shape"),
    (cp.gmm_log_gaussian, (X2, C2, P2 * NAN, np.zeros(3)), "log_determinants must match the expected shape"),
    (cp.gmm_log_gaussian, (X2, C2, P2, [0.0, INF]), "log_determinants must contain only finite values"),
    (cp.gmm_log_gaussian, (X2, C2, P2 * NAN, LD2), "precisions must contain only finite values"),
    # gmm_m_step: reg_covar first, then X, responsibilities, rows, values.
    (cp.gmm_m_step, (np.ones(3), np.ones((3, 2)), -1.0), "reg_covar must be non-negative and finite"),
    (cp.gmm_m_step, (X2, np.ones((3, 2)), NAN), "reg_covar must be non-negative and finite"),
    (cp.gmm_m_step, (X2, [[NAN, 1.0]] * 3, 0.0), "responsibilities must contain only finite values"),
    (cp.gmm_m_step, (X2, np.ones((2, 2)), 0.0), "responsibilities must match the number of samples"),
    (cp.gmm_m_step, (X2, [[1.0, 1.0], [1.0, -0.5], [1.0, 1.0]], 0.0),
     "responsibilities must be finite and non-negative"),
]


@pytest.mark.parametrize("func,args,msg", ERRORS, ids=[f"{e[0].__name__}:{e[2]}" for e in ERRORS])
def test_checks_in_order(func, args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        func(*args)


def test_scalar_argument_conversion():
    X = [[NAN, 0.0], [1.0, 0.0]]
    with pytest.raises(TypeError):
        cp.knn_impute(X, X, 1.0, False)
    with pytest.raises(TypeError):
        cp.knn_impute(X, X, 1, "yes")
    with pytest.raises(TypeError):
        cp.kmeans_update([[1.0]], [0], np.float64(1.0))
    with pytest.raises(TypeError):
        cp.kmeans_assign(X=[[1.0]], centers=[[1.0]])
    # None counts as false, NumPy integers and booleans are accepted.
    assert_array_equal(cp.knn_impute(X, X, np.int64(1), None), cp.knn_impute(X, X, 1, False))
    assert_array_equal(cp.knn_impute(X, X, 1, np.bool_(True)), cp.knn_impute(X, X, 1, True))
    # Float labels are cast to int64 by the array conversion.
    sums, counts = cp.kmeans_update([[1.0], [2.0]], np.array([0.9, 1.2]), 2)
    assert_array_equal(counts, [1, 1])


# ------------------------------------------------- threads vs serial rows

def _serial_rows(call, rows, block=3):
    """The same rows computed in calls too small for worker threads."""
    return np.concatenate([call(slice(i, i + block)) for i in range(0, rows, block)])


def test_threaded_rows_equal_serial_rows():
    rng = np.random.default_rng(8)
    # knn_impute: rows x features >= 2^20.
    X = with_holes(rng, (2**17, 8), 0.05)
    X_fit = with_holes(rng, (40, 8), 0.1)
    full = cp.knn_impute(X, X_fit, 3, True)
    some = slice(0, 2**17, 997)
    assert_array_equal(full[some], cp.knn_impute(X[some], X_fit, 3, True))

    # kmeans_assign: samples x centres >= 2^20.
    X = rng.standard_normal((2**16, 3))
    C = rng.standard_normal((16, 3))
    labels, dist = cp.kmeans_assign(X, C)
    part = slice(1000, 3000)
    l2, d2 = cp.kmeans_assign(X[part], C)
    assert_array_equal(labels[part], l2)
    assert_array_equal(dist[part], d2)

    # meanshift_update: centres x samples >= 2^20.
    X = rng.standard_normal((1024, 2))
    C = rng.standard_normal((1024, 2))
    moved = cp.meanshift_update(X, C, 0.5)
    assert_array_equal(moved, _serial_rows(lambda s: cp.meanshift_update(X, C[s], 0.5), 1024, 300))

    # gmm_log_gaussian: samples x components >= 2^20.
    X = rng.standard_normal((2**18, 2))
    means = rng.standard_normal((4, 2))
    P = np.tile(np.array([[2.0, 0.3], [0.3, 1.0]]), (4, 1, 1))
    ld = rng.standard_normal(4)
    dens = cp.gmm_log_gaussian(X, means, P, ld)
    assert_array_equal(dens[part], cp.gmm_log_gaussian(X[part], means, P, ld))
