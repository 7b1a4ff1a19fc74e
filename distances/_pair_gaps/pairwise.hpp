// Dense pairwise distance matrices between the rows of two C-contiguous
// float64 matrices. Pure C++: the caller has validated the inputs, allocated
// the result and released the interpreter lock.
#pragma once

#include <cstdint>

#include "common/metrics.hpp"
#include "common/parallel.hpp"

namespace zx::pair_gaps {

// out[i * ny + j] = metric(X row i, Y row j) for X (nx, d), Y (ny, d). Rows of
// X are split over worker threads by the learning-kernel policy (rows nx, work
// per row ny); each block packs Y into panels of its own and writes only its
// rows, with the same arithmetic for every entry whatever the split.
template <class M>
void pairwise_matrix(const M& metric, const double* X, std::int64_t nx, const double* Y,
                     std::int64_t ny, std::int64_t d, double* out) {
    const StridedMatrix Xs = contiguous_matrix(X, nx, d), Ys = contiguous_matrix(Y, ny, d);
    parallel_for_rows(nx, ny, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        metric_rows_blocked(metric, Xs, begin, end, Ys, out);
    });
}

}  // namespace zx::pair_gaps
