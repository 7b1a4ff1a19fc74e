// Nearest-neighbour imputation of missing (NaN) entries. Pure C++ over
// contiguous buffers; the caller has validated the inputs and filled the
// result with a copy of X.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/metrics.hpp"
#include "common/parallel.hpp"
#include "learning/_cluster_prims/neighbors.hpp"

namespace zx::cluster {

// Partial squared distances from x (length d, may hold NaN) to every column j
// of a transposed reference set XT (d, m): dist[j] sums (x[l] - X_fit[j][l])^2
// over the features both have, in increasing feature order from 0.0, and
// shared[j] counts those features. A skipped term is added as +0.0, which
// leaves the non-negative running sum unchanged, so the loop stays vectorised
// across references.
inline void partial_sqeuclidean_to_columns(const double* x, const double* XT, std::int64_t m,
                                           std::int64_t d, double* dist, std::int64_t* shared) {
    for (std::int64_t j = 0; j < m; ++j) {
        dist[j] = 0.0;
        shared[j] = 0;
    }
    for (std::int64_t l = 0; l < d; ++l) {
        const double a = x[l];
        if (std::isnan(a)) continue;
        const double* col = XT + l * m;
        for (std::int64_t j = 0; j < m; ++j) {
            const double v = col[j];
            const bool observed = v == v;
            const double t = a - v;
            dist[j] += observed ? t * t : 0.0;
            shared[j] += observed ? 1 : 0;
        }
    }
}

// out (n, d) starts as a copy of X. Every NaN of X gets the plain or
// inverse-distance weighted mean of its feature over the k nearest rows of
// X_fit (m, d) that observe the feature and share at least one observed
// feature with the row. Distances and NaN tests read X, never out.
inline void knn_impute_kernel(const double* X, std::int64_t n, const double* X_fit, std::int64_t m,
                              std::int64_t d, std::int64_t k, bool weighted, double* out) {
    std::vector<double> XT(static_cast<std::size_t>(m * d));
    transpose_rows(X_fit, m, d, XT.data());
    parallel_for_rows(n, d, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        std::vector<Candidate> list;
        list.reserve(static_cast<std::size_t>(m));
        std::vector<double> dist(static_cast<std::size_t>(m));
        std::vector<std::int64_t> shared(static_cast<std::size_t>(m));
        for (std::int64_t a = begin; a < end; ++a) {
            const double* x = X + a * d;
            bool has_missing = false;
            for (std::int64_t i = 0; i < d; ++i) has_missing = has_missing || std::isnan(x[i]);
            if (!has_missing) continue;
            // The distance of a pair does not depend on the feature being
            // filled, so it is computed once per row.
            partial_sqeuclidean_to_columns(x, XT.data(), m, d, dist.data(), shared.data());
            for (std::int64_t i = 0; i < d; ++i) {
                if (!std::isnan(x[i])) continue;
                const double* donors = XT.data() + i * m;
                list.clear();
                for (std::int64_t j = 0; j < m; ++j) {
                    if (std::isnan(donors[j]) || shared[static_cast<std::size_t>(j)] == 0) continue;
                    list.push_back(Candidate{dist[static_cast<std::size_t>(j)], j});
                }
                if (list.empty()) continue;
                const std::size_t kk = std::min(list.size(), static_cast<std::size_t>(k));
                select_k_nearest(list, kk);
                double value;
                if (weighted) {
                    double total = 0.0, wsum = 0.0;
                    for (std::size_t t = 0; t < kk; ++t) {
                        const double r = std::sqrt(list[t].distance);
                        const double w = 1.0 / (r < 1e-12 ? 1e-12 : r);
                        total += w * donors[list[t].index];
                        wsum += w;
                    }
                    value = total / wsum;
                } else {
                    double total = 0.0;
                    for (std::size_t t = 0; t < kk; ++t) total += donors[list[t].index];
                    value = total / static_cast<double>(kk);
                }
                out[a * d + i] = value;
            }
        }
    });
}

}  // namespace zx::cluster
