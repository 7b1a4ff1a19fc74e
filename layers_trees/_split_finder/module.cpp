// zephalux.accel._split_finder: the best axis-aligned split of one decision
// tree node over all features, by weighted Gini impurity (classification) or
// weighted variance (regression) of the two children. Each feature column is
// sorted once through np.argsort and walked once.
#include "common/typed/typed.hpp"
#include "layers_trees/_split_finder/split_scan.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

namespace t = zx::typed;
namespace sf = zx::split_finder;

ZX_TYPED_ELEMENT(DTYPE_t, double);
ZX_TYPED_ELEMENT(INT_t, std::int64_t);
ZX_TYPED_ELEMENT(intp_t, Py_ssize_t);

// Class labels spanning at most this many values are looked up in a dense table.
constexpr std::uint64_t kDenseLabelSpan = 100000;

// The no-split result (None, None, None): one object, made at start-up.
PyObject* g_no_split = nullptr;

void make_no_split(PyObject*) { g_no_split = t::check(PyTuple_Pack(3, Py_None, Py_None, Py_None)); }

t::Ref no_split() { return t::Ref::borrow(g_no_split); }

[[noreturn]] void out_of_bounds() { t::raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)"); }

// The checks and the per-call work arrays both searches share.
class NodeScan {
public:
    NodeScan(const t::View<DTYPE_t, 2>& X, Py_ssize_t y_len) : X_(X), n_(X.shape(0)), n_features_(X.shape(1)) {
        if (y_len != n_) t::value_error("y must match the number of samples");
    }

    std::int64_t n() const { return n_; }
    std::int64_t n_features() const { return n_features_; }

    // n < 2 * min_samples_leaf: too few rows for two admissible sides.
    bool too_small(int min_samples_leaf) const { return n_ < 2 * static_cast<std::int64_t>(min_samples_leaf); }

    // No feature, or fewer than two rows: no position between two rows to
    // score, so the search can only give the no-split result. The node
    // statistics then decide nothing either, and no column is copied or sorted.
    bool nothing_to_scan() const { return n_features_ < 1 || n_ < 2; }

    // Every feature in order: x_col = column j, order = np.argsort(x_col),
    // then the walk. The result tuple, or the no-split result.
    template <class Side>
    t::Ref search(int min_samples_leaf, Side& side) {
        if (nothing_to_scan()) return no_split();
        t::NewArray<DTYPE_t, 1> x_col({static_cast<Py_ssize_t>(n_)});
        t::View<intp_t, 1> order;
        sf::BestSplit best;
        const auto& Xs = X_.strided();
        double* col = x_col.data();
        for (std::int64_t j = 0; j < n_features_; ++j) {
            for (std::int64_t i = 0; i < n_; ++i) col[i] = Xs.get(i, j);
            t::Ref col_array = x_col.finish();
            t::Ref argsort = t::np_attr("argsort");
            order = t::call(argsort.get(), {col_array.get()});
            if (order.shape(0) < n_) out_of_bounds();
            if (!sf::scan_column(col, order.strided(), n_, static_cast<double>(min_samples_leaf), j, side, best)) {
                out_of_bounds();
            }
        }
        if (best.feature == -1) return no_split();
        t::Ref feat = t::Ref::steal(PyLong_FromLongLong(best.feature));
        t::Ref thr = t::py_float(best.threshold);
        t::Ref score = t::py_float(best.score);
        return t::Ref::steal(PyTuple_Pack(3, feat.get(), thr.get(), score.get()));
    }

private:
    const t::View<DTYPE_t, 2>& X_;
    std::int64_t n_;
    std::int64_t n_features_;
};

// The class index of every label. The labels are first copied into private
// memory (each read once), then looked up there: the scan counts through
// these indices, so a label that another thread changes after np.unique(y)
// saw it can never index outside the class counts.
std::vector<std::int64_t> class_indices(const t::View<INT_t, 1>& y, const sf::ClassLookup& lookup,
                                        std::int64_t n) {
    std::vector<std::int64_t> cls(static_cast<std::size_t>(n));
    const auto& ys = y.strided();
    for (std::int64_t i = 0; i < n; ++i) cls[static_cast<std::size_t>(i)] = ys.get(i);
    for (std::int64_t& c : cls) {
        c = lookup.index(c);
        if (c < 0) t::value_error("y must not change during the call");
    }
    return cls;
}

t::Ref _best_split_classifier(const t::View<DTYPE_t, 2>& X, const t::View<INT_t, 1>& y, int min_samples_leaf) {
    NodeScan node(X, y.shape(0));
    if (node.too_small(min_samples_leaf)) return no_split();
    const std::int64_t n = node.n();

    t::View<INT_t, 1> classes;
    {
        t::Ref unique = t::np_attr("unique");
        classes = t::call(unique.get(), {y.source()});
    }
    const std::int64_t n_classes = classes.shape(0);
    // np.unique(y) runs (its errors pass through) even with nothing to scan;
    // the class indices and counts after it would only lead to no split.
    if (n_classes < 2 || node.nothing_to_scan()) return no_split();
    const std::int64_t min_cls = classes(0);
    const std::int64_t max_cls = classes(n_classes - 1);
    const std::uint64_t span_minus_one = static_cast<std::uint64_t>(max_cls) - static_cast<std::uint64_t>(min_cls);
    const Py_ssize_t table_size = span_minus_one < kDenseLabelSpan ? static_cast<Py_ssize_t>(span_minus_one) + 1 : 0;
    t::NewArray<intp_t, 1> class_lookup({table_size});
    Py_ssize_t* table = class_lookup.data();
    for (Py_ssize_t s = 0; s < table_size; ++s) table[s] = -1;
    for (std::int64_t m = 0; m < n_classes; ++m) {
        const std::uint64_t offset = static_cast<std::uint64_t>(classes(m)) - static_cast<std::uint64_t>(min_cls);
        if (table_size > 0) {
            if (offset >= static_cast<std::uint64_t>(table_size)) out_of_bounds();
            table[offset] = m;
        }
    }
    const sf::ClassLookup lookup{classes.strided(), min_cls, table, static_cast<std::uint64_t>(table_size)};
    const std::vector<std::int64_t> cls = class_indices(y, lookup, n);

    t::NewArray<DTYPE_t, 1> total_counts({n_classes}, "zeros");
    t::NewArray<DTYPE_t, 1> left_counts({n_classes}, "zeros");
    double* total = total_counts.data();
    for (std::int64_t i = 0; i < n; ++i) total[cls[static_cast<std::size_t>(i)]] += 1.0;
    const double nd = static_cast<double>(n);
    const double base_gini = sf::gini(n_classes, nd, [&](std::int64_t k) { return total[k]; });
    if (base_gini < 1e-15) return no_split();

    sf::GiniSide side{cls.data(), total, left_counts.data(), n_classes, nd};
    return node.search(min_samples_leaf, side);
}

t::Ref _best_split_regressor(const t::View<DTYPE_t, 2>& X, const t::View<DTYPE_t, 1>& y, int min_samples_leaf) {
    NodeScan node(X, y.shape(0));
    // The target sums only choose between no split and the search, and call
    // no NumPy function: with nothing to scan they are not formed at all.
    if (node.too_small(min_samples_leaf) || node.nothing_to_scan()) return no_split();
    const std::int64_t n = node.n();

    // The targets, read once into a private contiguous copy.
    std::vector<double> targets(static_cast<std::size_t>(n));
    const auto& ys = y.strided();
    for (std::int64_t i = 0; i < n; ++i) targets[static_cast<std::size_t>(i)] = ys.get(i);
    double total_sum_y = 0.0, total_sum_y2 = 0.0;
    for (double v : targets) {
        total_sum_y += v;
        total_sum_y2 += v * v;
    }
    const double nd = static_cast<double>(n);
    const double base_var = total_sum_y2 / nd - std::pow(total_sum_y / nd, 2.0);
    // A NaN base_var goes on to the search.
    if (base_var < 1e-15) return no_split();

    sf::VarianceSide side{targets.data(), total_sum_y, total_sum_y2, nd};
    return node.search(min_samples_leaf, side);
}

constexpr const char* kClassifierDoc =
    "Find best (feature, threshold) for a classification node (Gini impurity).\n"
    "\n"
    "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n"
    "    ";
constexpr const char* kRegressorDoc =
    "Find best (feature, threshold) for a regression node (MSE reduction).\n"
    "\n"
    "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n"
    "    ";

const t::FunctionDef kFunctions[] = {
    t::def<_best_split_classifier>("_best_split_classifier", {"X", "y", "min_samples_leaf"}, {}, kClassifierDoc),
    t::def<_best_split_regressor>("_best_split_regressor", {"X", "y", "min_samples_leaf"}, {}, kRegressorDoc),
};

constexpr const char* kModuleDoc =
    "Accelerated decision-tree split search.\n"
    "\n"
    "Notes: class-to-index lookups use direct array indexing instead of a mapping;\n"
    "typed views are used throughout, without slicing columns out of X; and a\n"
    "single sort per feature column serves the whole inner scan.\n";

}  // namespace

ZX_TYPED_MODULE_WITH_START(_split_finder, "zephalux.accel", kModuleDoc, kFunctions, make_no_split)
