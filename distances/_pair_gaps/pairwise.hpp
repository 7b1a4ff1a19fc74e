// Dense pairwise distance matrices between the rows of two C-contiguous
// float64 matrices. Pure C++: the caller has validated the inputs, allocated
// the result and released the interpreter lock.
#pragma once

#include <cstdint>

#include "common/metrics.hpp"
#include "common/parallel.hpp"

namespace zx::pair_gaps {

// out[i * ny + j] = metric(X row i, Y row j) for X (nx, d), Y (ny, d). Y is
// packed into column panels once; rows of X are split over worker threads by
// the learning-kernel policy (rows nx, work per row ny), each row written by
// exactly one body call with the same arithmetic whatever the split.
template <class M>
void pairwise_matrix(const M& metric, const double* X, std::int64_t nx, const double* Y,
                     std::int64_t ny, std::int64_t d, double* out) {
    ColumnPanels panels(ny, d);
    panels.pack(contiguous_matrix(Y, ny, d));
    parallel_for_rows(nx, ny, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        metric_rows_to_panels(metric, X, begin, end, panels, out);
    });
}

}  // namespace zx::pair_gaps
