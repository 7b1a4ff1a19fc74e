// Whole pairwise matrices for the typed-buffer modules, over the shared metric
// functors of common/metrics.hpp: the rows of X are copied contiguous, Y is
// packed into column panels, and a register block of kRows rows of X against
// kCols columns of a panel keeps kRows * kCols independent pair folds in
// flight. Every pair's own fold still adds its features in increasing order
// from the metric's start value, so each entry is bit-identical to
// zx::pair_value of the same rows. Runs on the calling thread; knows no
// Python. Work copies are std::vectors (std::bad_alloc when they cannot be
// allocated).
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

inline ColumnPanels packed_panels(const StridedMatrix& Y) {
    ColumnPanels panels(Y.rows, Y.cols);
    panels.pack(Y);
    return panels;
}

// out[i * Y.rows + j] = m(X row i, Y row j) into a C-contiguous out.
template <class M>
void blocked_pairwise(const M& m, const StridedMatrix& X, const StridedMatrix& Y, double* out) {
    constexpr std::int64_t kRows = 4;
    constexpr std::int64_t kCols = 4;
    constexpr std::int64_t W = ColumnPanels::kWidth;
    static_assert(W % kCols == 0);
    const std::int64_t n = Y.rows, d = X.cols;
    const std::vector<double> Xc = contiguous_rows(X);
    const ColumnPanels panels = packed_panels(Y);

    std::int64_t i = 0;
    for (; i + kRows <= X.rows; i += kRows) {
        const double* x = Xc.data() + i * d;
        for (std::int64_t p = 0; p < panels.panels(); ++p) {
            const double* P = panels.panel(p);
            const std::int64_t j0 = p * W;
            const std::int64_t len = std::min(W, n - j0);
            for (std::int64_t h = 0; h < W && h < len; h += kCols) {
                typename M::acc_type acc[kRows][kCols];
                for (std::int64_t r = 0; r < kRows; ++r) {
                    for (std::int64_t c = 0; c < kCols; ++c) acc[r][c] = m.init();
                }
                for (std::int64_t f = 0; f < d; ++f) {
                    const double* col = P + f * W + h;
                    for (std::int64_t r = 0; r < kRows; ++r) {
                        const double a = x[r * d + f];
                        for (std::int64_t c = 0; c < kCols; ++c) acc[r][c] = m.reduce(acc[r][c], m.map(a, col[c]));
                    }
                }
                const std::int64_t w = std::min(kCols, len - h);
                for (std::int64_t r = 0; r < kRows; ++r) {
                    double* o = out + (i + r) * n + j0 + h;
                    for (std::int64_t c = 0; c < w; ++c) o[c] = m.project(acc[r][c]);
                }
            }
        }
    }
    for (; i < X.rows; ++i) metric_row_to_panels(m, ContiguousReader{Xc.data() + i * d}, panels, out + i * n);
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
