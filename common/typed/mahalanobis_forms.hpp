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
// k increasing; q = sum over l of tmp_l * diff_l, l increasing. The d row
// sums of one pair are independent, so they advance side by side: VI is
// copied transposed and every step k adds VI[.][k] * diff_k to all of them.
// diff and tmp are the caller's work vectors of length d.
inline void mahalanobis_forms(const StridedMatrix& X, const StridedMatrix& Y, const StridedMatrix& VI,
                              double* diff, double* tmp, double* out) {
    const std::int64_t d = X.cols, n = Y.rows;
    const std::vector<double> Xc = contiguous_rows(X);
    const std::vector<double> Yc = contiguous_rows(Y);
    std::vector<double> VT(static_cast<std::size_t>(d * d));
    for (std::int64_t l = 0; l < d; ++l) {
        for (std::int64_t k = 0; k < d; ++k) VT[k * d + l] = VI.at(l, k);
    }
    for (std::int64_t i = 0; i < X.rows; ++i) {
        const double* x = Xc.data() + i * d;
        for (std::int64_t j = 0; j < n; ++j) {
            const double* y = Yc.data() + j * d;
            for (std::int64_t k = 0; k < d; ++k) diff[k] = x[k] - y[k];
            for (std::int64_t l = 0; l < d; ++l) tmp[l] = 0.0;
            for (std::int64_t k = 0; k < d; ++k) {
                const double dk = diff[k];
                const double* v = VT.data() + k * d;
                for (std::int64_t l = 0; l < d; ++l) tmp[l] += v[l] * dk;
            }
            double q = 0.0;
            for (std::int64_t l = 0; l < d; ++l) q += tmp[l] * diff[l];
            out[i * n + j] = q;
        }
    }
}

}  // namespace zx::typed
