"""Tree learners: histogram gradient trees and best-split search against
scikit-learn (times only: the peers bin, count and grow differently)."""
import numpy as np

from harness import Case


def cases():
    import _binned_trees as bt
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    from zephalux.accel import _split_finder as sf

    rng = np.random.default_rng(0)
    out = []

    # One boosting round on 200000 x 20 binned rows: gradients of the squared
    # loss at the mean, unit hessians.
    n, d = 200000, 20
    X = rng.integers(0, 255, (n, d)).astype(np.int32)
    y = np.sin(X[:, 0] / 40.0) + 0.01 * X[:, 1] - 0.005 * X[:, 2] + 0.1 * rng.standard_normal(n)
    g = y.mean() - y
    h = np.ones(n)
    Xf = X.astype(np.float64)
    hgb = HistGradientBoostingRegressor(max_iter=1, early_stopping=False, max_depth=8, max_leaf_nodes=None,
                                        min_samples_leaf=20, l2_regularization=0.0, max_bins=255)
    tree = bt.fit_hist_tree(X, g, h, 20, 8, 0.0)
    fitted = HistGradientBoostingRegressor(**hgb.get_params()).fit(Xf, y)
    size = f"{n}x{d} 255 bins depth 8"
    out += [
        Case("fit_hist_tree(X, g, h, 20, 8, 0.0)", size, lambda: bt.fit_hist_tree(X, g, h, 20, 8, 0.0),
             {"sklearn HistGradientBoosting fit": lambda: hgb.fit(Xf, y)}),
        Case("predict_hist_tree(X, *tree)", size, lambda: bt.predict_hist_tree(X, *tree),
             {"sklearn HistGradientBoosting predict": lambda: fitted.predict(Xf)}),
    ]

    # One node of a decision tree: 10000 x 20 normal values exact in float32.
    n, d = 10000, 20
    Xs = rng.standard_normal((n, d)).astype(np.float32).astype(np.float64)
    yc = rng.integers(0, 3, n)
    yr = Xs @ rng.standard_normal(d) + 0.1 * rng.standard_normal(n)
    size = f"{n}x{d}"
    out += [
        Case("_best_split_classifier(X, y, 1)", size + " 3 classes", lambda: sf._best_split_classifier(Xs, yc, 1),
             {"sklearn DecisionTreeClassifier depth 1":
              lambda: DecisionTreeClassifier(max_depth=1, random_state=0).fit(Xs, yc)}),
        Case("_best_split_regressor(X, y, 1)", size, lambda: sf._best_split_regressor(Xs, yr, 1),
             {"sklearn DecisionTreeRegressor depth 1":
              lambda: DecisionTreeRegressor(max_depth=1, random_state=0).fit(Xs, yr)}),
    ]
    return out
