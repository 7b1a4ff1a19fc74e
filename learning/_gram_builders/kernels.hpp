// The Gram matrices of this module: RBF, Laplacian, chi-squared, additive
// chi-squared and Hellinger kernels between the rows of X (nX, d) and Y (nY, d).
// Pure C++ over contiguous buffers; the caller has validated the inputs and
// allocated the (nX, nY) result, and calls these without the interpreter lock.
//
// Every entry starts from a pair sum S = sum over k = 0 .. d-1 of term(x_k,
// y_k), added in increasing k from 0.0: the shared packed-panel metric kernel
// computes them, Y packed once and rows of X split over worker threads by the
// learning-kernel policy (rows nX, work nY). Each row block is finished in
// place while it is still in cache; every entry is computed by the same
// operations whatever the split.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/metrics.hpp"
#include "common/parallel.hpp"

namespace zx::gram {

// out[i * nY + j] = finish(i, j, S(i, j)) with S the pair sum of metric M.
template <class M, class Finish>
void pair_sum_matrix(const M& m, const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                     std::int64_t d, double* out, const Finish& finish) {
    ColumnPanels panels(nY, d);
    panels.pack(contiguous_matrix(Y, nY, d), m);
    const StridedMatrix Xs = contiguous_matrix(X, nX, d);
    parallel_for_rows(nX, nY, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        metric_rows_to_panels(m, Xs, begin, end, panels, out, nY, [&](std::int64_t i0, std::int64_t i1) {
            for (std::int64_t i = i0; i < i1; ++i) {
                double* o = out + i * nY;
                for (std::int64_t j = 0; j < nY; ++j) o[j] = finish(i, j, o[j]);
            }
        });
    });
}

// K[i][j] = exp(c * (-gamma)) with s = (xn[i] + yn[j]) - (dot + dot) and c = s
// clamped at 0 from below (a NaN s stays NaN): the squared distance through the
// norm expansion, one dot product per entry.
inline void rbf_from_norms(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                           std::int64_t d, const double* xn, const double* yn, double gamma,
                           double* K) {
    const double neg_gamma = -gamma;
    pair_sum_matrix(metric::Dot{}, X, nX, Y, nY, d, K, [=](std::int64_t i, std::int64_t j, double dot) {
        const double s = (xn[i] + yn[j]) - (dot + dot);
        const double c = 0.0 > s ? 0.0 : s;
        return std::exp(c * neg_gamma);
    });
}

// K[i][j] = exp((-gamma) * sum_k |x_k - y_k|).
inline void laplacian(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                      std::int64_t d, double gamma, double* K) {
    const double neg_gamma = -gamma;
    pair_sum_matrix(metric::Manhattan{}, X, nX, Y, nY, d, K,
                    [=](std::int64_t, std::int64_t, double s) { return std::exp(neg_gamma * s); });
}

// K[i][j] = exp(((-gamma) * 0.5) * sum_k (x_k - y_k)^2 / floor(x_k + y_k)),
// floor(v) = 1e-12 when 1e-12 > v, else v (NaN kept).
inline void chi2(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                 std::int64_t d, double gamma, double* K) {
    const double scale = (-gamma) * 0.5;
    pair_sum_matrix(metric::ChiSquared<FloorKeepNan>{}, X, nX, Y, nY, d, K,
                    [=](std::int64_t, std::int64_t, double s) { return std::exp(scale * s); });
}

// Plain pair sums: additive chi-squared and Hellinger kernels.
template <class M>
void plain_sums(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                std::int64_t d, double* K) {
    ColumnPanels panels(nY, d);
    panels.pack(contiguous_matrix(Y, nY, d), M{});
    const StridedMatrix Xs = contiguous_matrix(X, nX, d);
    parallel_for_rows(nX, nY, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        metric_rows_to_panels(M{}, Xs, begin, end, panels, K, nY);
    });
}

// K[i][j] = sum_k ((x_k + x_k) * y_k) / floor(x_k + y_k).
inline void additive_chi2(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                          std::int64_t d, double* K) {
    plain_sums<metric::AdditiveChiSquared<FloorKeepNan>>(X, nX, Y, nY, d, K);
}

// K[i][j] = sum_k sqrt(x_k) * sqrt(y_k).
inline void hellinger(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                      std::int64_t d, double* K) {
    plain_sums<metric::Hellinger>(X, nX, Y, nY, d, K);
}

}  // namespace zx::gram
