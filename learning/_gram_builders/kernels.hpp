// The Gram matrices of this module: RBF, Laplacian, chi-squared, additive
// chi-squared and Hellinger kernels between the rows of X (nX, d) and Y (nY, d).
// Pure C++ over contiguous buffers; the caller has validated the inputs and
// allocated the (nX, nY) result, and calls these without the interpreter lock.
#pragma once

#include <cmath>
#include <cstdint>

#include "learning/_gram_builders/pair_sums.hpp"

namespace zx::gram {

// out[i] = sum over k of A[i][k] * A[i][k], k increasing, for the n rows of A.
inline void squared_norms(const double* A, std::int64_t n, std::int64_t d, double* out) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double* a = A + i * d;
        double s = 0.0;
        for (std::int64_t k = 0; k < d; ++k) s += a[k] * a[k];
        out[i] = s;
    }
}

// K[i][j] = exp(c * (-gamma)) with s = (xn[i] + yn[j]) - (dot + dot) and c = s
// clamped at 0 from below (a NaN s stays NaN): the squared distance through the
// norm expansion, one dot product per entry.
inline void rbf_from_norms(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                           std::int64_t d, const double* xn, const double* yn, double gamma,
                           double* K) {
    const auto P = packed_panels<DotTerm>(Y, nY, d);
    const double neg_gamma = -gamma;
    pair_sum_matrix<DotTerm>(X, nX, P.data(), nY, d, K,
                             [=](std::int64_t i, std::int64_t j, double dot) {
                                 const double s = (xn[i] + yn[j]) - (dot + dot);
                                 const double c = 0.0 > s ? 0.0 : s;
                                 return std::exp(c * neg_gamma);
                             });
}

// K[i][j] = exp((-gamma) * sum_k |x_k - y_k|).
inline void laplacian(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                      std::int64_t d, double gamma, double* K) {
    const auto P = packed_panels<AbsDiffTerm>(Y, nY, d);
    const double neg_gamma = -gamma;
    pair_sum_matrix<AbsDiffTerm>(X, nX, P.data(), nY, d, K,
                                 [=](std::int64_t, std::int64_t, double s) { return std::exp(neg_gamma * s); });
}

// K[i][j] = exp(((-gamma) * 0.5) * sum_k (x_k - y_k)^2 / floor(x_k + y_k)).
inline void chi2(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                 std::int64_t d, double gamma, double* K) {
    const auto P = packed_panels<Chi2Term>(Y, nY, d);
    const double scale = (-gamma) * 0.5;
    pair_sum_matrix<Chi2Term>(X, nX, P.data(), nY, d, K,
                              [=](std::int64_t, std::int64_t, double s) { return std::exp(scale * s); });
}

// Plain pair sums: additive chi-squared and Hellinger kernels.
template <class Term>
void plain_sums(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                std::int64_t d, double* K) {
    const auto P = packed_panels<Term>(Y, nY, d);
    pair_sum_matrix<Term>(X, nX, P.data(), nY, d, K,
                          [](std::int64_t, std::int64_t, double s) { return s; });
}

// K[i][j] = sum_k ((x_k + x_k) * y_k) / floor(x_k + y_k).
inline void additive_chi2(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                          std::int64_t d, double* K) {
    plain_sums<AdditiveChi2Term>(X, nX, Y, nY, d, K);
}

// K[i][j] = sum_k sqrt(x_k) * sqrt(y_k).
inline void hellinger(const double* X, std::int64_t nX, const double* Y, std::int64_t nY,
                      std::int64_t d, double* K) {
    plain_sums<HellingerTerm>(X, nX, Y, nY, d, K);
}

}  // namespace zx::gram
