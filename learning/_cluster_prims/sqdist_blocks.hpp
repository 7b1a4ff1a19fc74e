// Squared Euclidean distances from query rows to a whole reference set, over
// the shared packed-panel kernel: each distance is the ordered sum over
// features of (x[f] - y[f])^2 starting from 0.0. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/metrics.hpp"

namespace zx::cluster {

class SqDistBlocks {
public:
    SqDistBlocks(const double* Y, std::int64_t m, std::int64_t d) : d_(d), panels_(m, d) {
        panels_.pack(contiguous_matrix(Y, m, d));
    }

    std::int64_t size() const { return panels_.rows(); }

    // out[r * ld + j] = squared distance between row r of X (count rows of d
    // features, C-contiguous) and reference row j, j in [0, m). Several query
    // rows run against each packed panel at once.
    void rows(const double* X, std::int64_t count, double* out, std::int64_t ld) const {
        metric_rows_to_panels(metric::SqEuclidean{}, contiguous_matrix(X, count, d_), 0, count,
                              panels_, out, ld);
    }

private:
    std::int64_t d_;
    ColumnPanels panels_;
};

// For every row i in [begin, end) of X (rows of d features), calls
// body(i, dist) with dist[j] the squared distance to reference row j. Rows are
// computed a few at a time into one scratch block owned by the call.
template <class Body>
void for_each_distance_row(const SqDistBlocks& ref, const double* X, std::int64_t d,
                           std::int64_t begin, std::int64_t end, Body&& body) {
    constexpr std::int64_t kRows = 8;
    const std::int64_t m = ref.size();
    std::vector<double> dist(static_cast<std::size_t>(kRows * m));
    for (std::int64_t i0 = begin; i0 < end; i0 += kRows) {
        const std::int64_t count = std::min(kRows, end - i0);
        ref.rows(X + i0 * d, count, dist.data(), m);
        for (std::int64_t r = 0; r < count; ++r) body(i0 + r, dist.data() + r * m);
    }
}

// Calls hit(j) for every j in [0, count) with dist[j] <= limit, ascending j
// (a NaN distance is never a hit). Eight distances are tested at a time
// without a branch, so a scan with few hits runs at the speed of the
// comparisons.
template <class Hit>
void for_each_at_most(const double* dist, std::int64_t count, double limit, Hit&& hit) {
    constexpr std::int64_t kGroup = 8;
    std::int64_t j0 = 0;
    for (; j0 + kGroup <= count; j0 += kGroup) {
        bool any = false;
        for (std::int64_t c = 0; c < kGroup; ++c) any |= dist[j0 + c] <= limit;
        if (!any) continue;
        for (std::int64_t j = j0; j < j0 + kGroup; ++j) {
            if (dist[j] <= limit) hit(j);
        }
    }
    for (std::int64_t j = j0; j < count; ++j) {
        if (dist[j] <= limit) hit(j);
    }
}

}  // namespace zx::cluster
