// Best-split search of one decision-tree node: the walk along one sorted
// feature column that scores every position between two different values,
// the Gini and variance scores of the two children, and the label-to-class
// lookup. Knows no Python.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/typed/strided.hpp"

namespace zx::split_finder {

// The best candidate so far: a strictly smaller score replaces it, so ties
// keep the lowest feature, then the earliest position, and a NaN score never
// wins.
struct BestSplit {
    double score = 1e308;
    double threshold = 0.0;
    std::int64_t feature = -1;
};

// The threshold halfway between two neighbouring values. When two finite
// values sum beyond the double range, the halves are added instead, so the
// threshold still lies between them; otherwise (next + current) * 0.5.
inline double midpoint(double current, double next) {
    const double sum = next + current;
    if (std::isinf(sum) && std::isfinite(next) && std::isfinite(current)) return next * 0.5 + current * 0.5;
    return sum * 0.5;
}

// Walks the positions p = 0 ... n - 2 of one column in sorted order: row
// order[p] joins the left side, and the position between x_col[order[p]] and
// x_col[order[p + 1]] is scored when the two values differ and each side
// holds at least min_samples_leaf rows. Each order entry is read once and
// checked to lie in [0, n) before it is used; returns false at the first one
// that does not (nothing further is read).
//   side.reset()                  clears the left-side statistics
//   side.add(row)                 adds one row to the left side
//   side.score(left_n, right_n)   the weighted score of the two children
template <class Side>
bool scan_column(const double* x_col, const typed::Strided<std::ptrdiff_t, 1>& order, std::int64_t n,
                 double min_samples_leaf, std::int64_t feature, Side& side, BestSplit& best) {
    side.reset();
    if (n < 2) return true;
    std::ptrdiff_t cur = order.get(0);
    if (cur < 0 || cur >= n) return false;
    double left_n = 0.0;
    for (std::int64_t p = 0; p + 1 < n; ++p) {
        const std::ptrdiff_t nxt = order.get(p + 1);
        if (nxt < 0 || nxt >= n) return false;
        side.add(cur);
        left_n += 1.0;
        const double right_n = static_cast<double>(n) - left_n;
        const double current_val = x_col[cur];
        const double next_val = x_col[nxt];
        cur = nxt;
        if (current_val == next_val || min_samples_leaf > left_n || min_samples_leaf > right_n) continue;
        const double score = side.score(left_n, right_n);
        if (best.score > score) {
            best.score = score;
            best.feature = feature;
            best.threshold = midpoint(current_val, next_val);
        }
    }
    return true;
}

// 1 - sum_k (count_k / total)^2, subtracting each class's term in class order.
// `count(k)` gives class k's count.
template <class Count>
double gini(std::int64_t n_classes, double total, Count count) {
    double g = 1.0;
    for (std::int64_t k = 0; k < n_classes; ++k) g -= std::pow(count(k) / total, 2.0);
    return g;
}

// Gini impurity of the two children; every class index in `cls` lies in
// [0, n_classes).
struct GiniSide {
    const std::int64_t* cls;  // class index of each row
    const double* total_counts;
    double* left_counts;
    std::int64_t n_classes;
    double n;

    void reset() {
        for (std::int64_t k = 0; k < n_classes; ++k) left_counts[k] = 0.0;
    }
    void add(std::ptrdiff_t row) { left_counts[cls[row]] += 1.0; }
    double score(double left_n, double right_n) const {
        const double left_gini = gini(n_classes, left_n, [&](std::int64_t k) { return left_counts[k]; });
        const double right_gini =
            gini(n_classes, right_n, [&](std::int64_t k) { return total_counts[k] - left_counts[k]; });
        return (right_n / n) * right_gini + (left_n / n) * left_gini;
    }
};

// Variance (mean squared error) of the two children.
struct VarianceSide {
    const double* y;
    double total_sum_y;
    double total_sum_y2;
    double n;
    double left_sum_y = 0.0;
    double left_sum_y2 = 0.0;

    void reset() {
        left_sum_y = 0.0;
        left_sum_y2 = 0.0;
    }
    void add(std::ptrdiff_t row) {
        left_sum_y += y[row];
        left_sum_y2 += y[row] * y[row];
    }
    double score(double left_n, double right_n) const {
        const double right_var =
            (total_sum_y2 - left_sum_y2) / right_n - std::pow((total_sum_y - left_sum_y) / right_n, 2.0);
        const double left_var = left_sum_y2 / left_n - std::pow(left_sum_y / left_n, 2.0);
        return right_var * (right_n / n) + left_var * (left_n / n);
    }
};

// The class index of a label: through the dense table (entry v - min_cls)
// when the label falls inside it, else by binary search over the sorted
// classes; -1 when the label is not a class.
struct ClassLookup {
    typed::Strided<std::int64_t, 1> classes;
    std::int64_t min_cls = 0;
    const std::ptrdiff_t* table = nullptr;
    std::uint64_t table_size = 0;

    std::int64_t index(std::int64_t v) const {
        // v - min_cls as an unsigned difference: no overflow, and a label
        // below min_cls falls outside the table.
        const std::uint64_t offset = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(min_cls);
        if (offset < table_size) return table[offset];
        std::int64_t lo = 0, hi = classes.shape[0] - 1;
        while (lo <= hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            const std::int64_t c = classes.get(mid);
            if (c < v) {
                lo = mid + 1;
            } else if (c > v) {
                hi = mid - 1;
            } else {
                return mid;
            }
        }
        return -1;
    }
};

}  // namespace zx::split_finder
