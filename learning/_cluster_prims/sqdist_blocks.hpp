// Squared Euclidean distances from query rows to a whole reference set, over
// the shared packed-panel kernel: each distance is the ordered sum over
// features of (x[f] - y[f])^2 starting from 0.0. Pure C++.
#pragma once

#include <cstdint>

#include "common/metrics.hpp"

namespace zx::cluster {

class SqDistBlocks {
public:
    SqDistBlocks(const double* Y, std::int64_t m, std::int64_t d) : panels_(m, d) {
        panels_.pack(contiguous_matrix(Y, m, d));
    }

    // Room a caller must give row().
    std::int64_t padded_size() const { return panels_.rows(); }

    // out[j] = squared distance between x and reference row j, j in [0, m).
    void row(const double* x, double* out) const {
        metric_row_to_panels(metric::SqEuclidean{}, ContiguousReader{x}, panels_, out);
    }

private:
    ColumnPanels panels_;
};

}  // namespace zx::cluster
