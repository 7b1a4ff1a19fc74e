// Metric primitives: distances between float64 vectors, each summed over
// features in increasing order from 0.0, one operation rounded at a time.
// Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zx {

// Squared Euclidean distance between two vectors of length d:
// sum over f = 0 .. d-1 of (x[f] - y[f]) * (x[f] - y[f]).
inline double sqeuclidean(const double* x, const double* y, std::int64_t d) {
    double s = 0.0;
    for (std::int64_t f = 0; f < d; ++f) {
        const double t = x[f] - y[f];
        s += t * t;
    }
    return s;
}

// Transposed copy of a row-major (m, d) matrix: out[f * m + j] = X[j * d + f].
// Lets the row kernels below keep many independent pair sums in flight.
inline void transpose_rows(const double* X, std::int64_t m, std::int64_t d, double* out) {
    constexpr std::int64_t kTile = 64;
    for (std::int64_t j0 = 0; j0 < m; j0 += kTile) {
        const std::int64_t j1 = std::min(j0 + kTile, m);
        for (std::int64_t f = 0; f < d; ++f) {
            double* dst = out + f * m;
            for (std::int64_t j = j0; j < j1; ++j) dst[j] = X[j * d + f];
        }
    }
}

// Squared Euclidean distances from one vector x (length d) to every column of
// a transposed point set XT (d, m) written as XT[f * m + j]: out[j] for j in
// [0, m). Each out[j] is the same ordered sum as sqeuclidean(x, row j): the
// loop runs over features outermost, so independent pairs are vectorised while
// every pair's own sum still adds features in increasing order.
inline void sqeuclidean_to_columns(const double* x, const double* XT, std::int64_t m,
                                   std::int64_t d, double* out) {
    constexpr std::int64_t kTile = 512;
    for (std::int64_t j0 = 0; j0 < m; j0 += kTile) {
        const std::int64_t len = std::min(kTile, m - j0);
        double* o = out + j0;
        for (std::int64_t j = 0; j < len; ++j) o[j] = 0.0;
        for (std::int64_t f = 0; f < d; ++f) {
            const double a = x[f];
            const double* col = XT + f * m + j0;
            for (std::int64_t j = 0; j < len; ++j) {
                const double t = a - col[j];
                o[j] += t * t;
            }
        }
    }
}

}  // namespace zx
