// Nearest-neighbour imputation of missing (NaN) entries. Pure C++ over
// contiguous buffers; the caller has validated the inputs and filled the
// result with a copy of X.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/metrics.hpp"
#include "common/parallel.hpp"
#include "learning/_cluster_prims/neighbors.hpp"

namespace zx::cluster {

// Observation masks of a transposed reference set XT (d, m): all bits set
// where the value is observed, zero where it is NaN.
inline std::vector<std::uint64_t> observed_masks(const double* XT, std::int64_t count) {
    std::vector<std::uint64_t> keep(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        keep[static_cast<std::size_t>(i)] = std::isnan(XT[i]) ? 0 : ~std::uint64_t{0};
    }
    return keep;
}

// Partial squared distances from x (length d, may hold NaN) to every column j
// of a transposed reference set XT (d, m): dist[j] sums (x[l] - X_fit[j][l])^2
// over the features both observe, in increasing feature order from 0.0, and
// shared[j] counts those features. A skipped term is masked to +0.0, which
// leaves the non-negative running sum unchanged, so the loop runs without
// branches and vectorises across references.
inline void partial_sqeuclidean_to_columns(const double* x, const double* __restrict XT,
                                           const std::uint64_t* __restrict keep, std::int64_t m,
                                           std::int64_t d, double* __restrict dist,
                                           std::int64_t* __restrict shared) {
    for (std::int64_t j = 0; j < m; ++j) {
        dist[j] = 0.0;
        shared[j] = 0;
    }
    for (std::int64_t l = 0; l < d; ++l) {
        const double a = x[l];
        if (std::isnan(a)) continue;
        const double* __restrict col = XT + l * m;
        const std::uint64_t* __restrict kp = keep + l * m;
        for (std::int64_t j = 0; j < m; ++j) {
            const double t = a - col[j];
            const double sq = t * t;
            std::uint64_t bits;
            std::memcpy(&bits, &sq, sizeof bits);
            bits &= kp[j];
            double term;
            std::memcpy(&term, &bits, sizeof term);
            dist[j] += term;
            shared[j] += static_cast<std::int64_t>(kp[j] & 1);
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
    const std::vector<std::uint64_t> keep = observed_masks(XT.data(), m * d);
    parallel_for_rows(n, d, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        // Per block: the distance row, and the donors of one entry as
        // parallel (distance, reference row) arrays in ascending row order.
        std::vector<Candidate> list;
        list.reserve(static_cast<std::size_t>(m));
        std::vector<double> dist(static_cast<std::size_t>(m));
        std::vector<std::int64_t> shared(static_cast<std::size_t>(m));
        std::vector<double> donor_dist(static_cast<std::size_t>(m));
        std::vector<std::int64_t> donor_row(static_cast<std::size_t>(m));
        for (std::int64_t a = begin; a < end; ++a) {
            const double* x = X + a * d;
            bool has_missing = false;
            for (std::int64_t i = 0; i < d; ++i) has_missing = has_missing || std::isnan(x[i]);
            if (!has_missing) continue;
            // The distance of a pair does not depend on the feature being
            // filled, so it is computed once per row.
            partial_sqeuclidean_to_columns(x, XT.data(), keep.data(), m, d, dist.data(),
                                           shared.data());
            for (std::int64_t i = 0; i < d; ++i) {
                if (!std::isnan(x[i])) continue;
                const double* values = XT.data() + i * m;
                const std::uint64_t* observed = keep.data() + i * m;
                std::int64_t count = 0;
                for (std::int64_t j = 0; j < m; ++j) {
                    if (observed[j] != 0 && shared[static_cast<std::size_t>(j)] != 0) {
                        donor_dist[static_cast<std::size_t>(count)] = dist[static_cast<std::size_t>(j)];
                        donor_row[static_cast<std::size_t>(count)] = j;
                        ++count;
                    }
                }
                if (count == 0) continue;  // no donor: the entry stays NaN
                const std::int64_t kk = std::min(count, k);
                if (kk <= kSmallK) {
                    // Positions in the donor arrays rank ties like the rows
                    // they stand for, since both ascend together.
                    keep_k_nearest(donor_dist.data(), count, -1, kk, list);
                } else {
                    list.clear();
                    for (std::int64_t t = 0; t < count; ++t) {
                        list.push_back(Candidate{donor_dist[static_cast<std::size_t>(t)], t});
                    }
                    select_k_nearest(list, static_cast<std::size_t>(kk));
                }
                double value;
                if (weighted) {
                    double total = 0.0, wsum = 0.0;
                    for (std::int64_t t = 0; t < kk; ++t) {
                        const Candidate& c = list[static_cast<std::size_t>(t)];
                        const double r = std::sqrt(c.distance);
                        const double w = 1.0 / (r < 1e-12 ? 1e-12 : r);
                        total += w * values[donor_row[static_cast<std::size_t>(c.index)]];
                        wsum += w;
                    }
                    value = total / wsum;
                } else {
                    double total = 0.0;
                    for (std::int64_t t = 0; t < kk; ++t) {
                        total += values[donor_row[static_cast<std::size_t>(list[static_cast<std::size_t>(t)].index)]];
                    }
                    value = total / static_cast<double>(kk);
                }
                out[a * d + i] = value;
            }
        }
    });
}

}  // namespace zx::cluster
