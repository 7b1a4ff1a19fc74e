// Mahalanobis forms of every pair for the typed-buffer tables, with the
// operations of zx::mahalanobis_form (common/metrics.hpp) in its order. Runs
// on the calling thread; knows no Python. Work copies are std::vectors
// (std::bad_alloc when they cannot be allocated).
#pragma once

#include "common/metrics.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zx::typed {

// Rows of a strided matrix copied into a C-contiguous block.
inline std::vector<double> contiguous_rows(const StridedMatrix& A) {
    std::vector<double> out(static_cast<std::size_t>(A.rows * A.cols));
    for (std::int64_t i = 0; i < A.rows; ++i) {
        const StridedReader r = A.row(i);
        for (std::int64_t k = 0; k < A.cols; ++k) out[i * A.cols + k] = r[k];
    }
    return out;
}

// Mahalanobis quadratic forms of every pair into a C-contiguous out (the
// caller applies its root), each the operations of zx::mahalanobis_form in
// its order: diff_k = x_k - y_k; tmp_l = sum over k of VI[l][k] * diff_k,
// k increasing; q = sum over l of tmp_l * diff_l, l increasing. kGroups lane
// values (kGroups * kLaneWidth pairs of one row of X) run side by side, lane
// c of every operation belonging to its own pair; the last pairs of a row go
// through zx::mahalanobis_form itself with the caller's work vectors diff and
// tmp (length d).
inline void mahalanobis_forms(const StridedMatrix& X, const StridedMatrix& Y, const StridedMatrix& VI,
                              double* diff, double* tmp, double* out) {
    constexpr std::int64_t kGroups = 4;
    constexpr std::int64_t kPairs = kGroups * kLaneWidth;
    const std::int64_t d = X.cols, n = Y.rows;
    const std::vector<double> Xc = contiguous_rows(X);
    const std::vector<double> Yc = contiguous_rows(Y);
    const std::vector<double> V = contiguous_rows(VI);
    std::vector<lanes> ldiff(static_cast<std::size_t>(d * kGroups)), ltmp(ldiff.size());
    for (std::int64_t i = 0; i < X.rows; ++i) {
        const double* x = Xc.data() + i * d;
        std::int64_t j = 0;
        for (; j + kPairs <= n; j += kPairs) {
            for (std::int64_t k = 0; k < d; ++k) {
                for (std::int64_t g = 0; g < kGroups; ++g) {
                    lanes y;
                    for (std::int64_t c = 0; c < kLaneWidth; ++c) y[c] = Yc[(j + g * kLaneWidth + c) * d + k];
                    ldiff[k * kGroups + g] = splat<lanes>(x[k]) - y;
                }
            }
            for (std::int64_t l = 0; l < d; ++l) {
                lanes acc[kGroups];
                for (std::int64_t g = 0; g < kGroups; ++g) acc[g] = splat<lanes>(0.0);
                const double* v = V.data() + l * d;
                for (std::int64_t k = 0; k < d; ++k) {
                    const lanes a = splat<lanes>(v[k]);
                    for (std::int64_t g = 0; g < kGroups; ++g) acc[g] = acc[g] + a * ldiff[k * kGroups + g];
                }
                for (std::int64_t g = 0; g < kGroups; ++g) ltmp[l * kGroups + g] = acc[g];
            }
            lanes q[kGroups];
            for (std::int64_t g = 0; g < kGroups; ++g) q[g] = splat<lanes>(0.0);
            for (std::int64_t l = 0; l < d; ++l) {
                for (std::int64_t g = 0; g < kGroups; ++g) q[g] = q[g] + ltmp[l * kGroups + g] * ldiff[l * kGroups + g];
            }
            for (std::int64_t g = 0; g < kGroups; ++g) {
                for (std::int64_t c = 0; c < kLaneWidth; ++c) out[i * n + j + g * kLaneWidth + c] = q[g][c];
            }
        }
        const StridedMatrix Xm = contiguous_matrix(Xc.data(), X.rows, d);
        const StridedMatrix Ym = contiguous_matrix(Yc.data(), n, d);
        for (; j < n; ++j) out[i * n + j] = mahalanobis_form(Xm.row(i), Ym.row(j), VI, d, diff, tmp);
    }
}

}  // namespace zx::typed
