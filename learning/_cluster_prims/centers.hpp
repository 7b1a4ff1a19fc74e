// Centre-based clustering steps: one mean-shift move, the k-means assignment
// and the k-means accumulation. Pure C++ over contiguous buffers.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "common/caller_memory.hpp"
#include "common/metrics.hpp"
#include "common/parallel.hpp"
#include "learning/_cluster_prims/sqdist_blocks.hpp"

namespace zx::cluster {

// out (m, d) starts as a copy of centers. Centre a moves to the mean of the
// samples of X (n, d) within squared distance b2 of the input centre a
// (inclusive), summed in ascending sample order; with no such sample it stays.
inline void meanshift_kernel(const double* X, std::int64_t n, const double* centers,
                             std::int64_t m, std::int64_t d, double b2, double* out) {
    std::vector<double> XT(static_cast<std::size_t>(n * d));
    transpose_rows(X, n, d, XT.data());
    parallel_for_rows(m, n, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        std::vector<double> sum(static_cast<std::size_t>(d));
        std::vector<double> dist(static_cast<std::size_t>(n));
        for (std::int64_t a = begin; a < end; ++a) {
            sqeuclidean_to_columns(centers + a * d, XT.data(), n, d, dist.data());
            for (double& s : sum) s = 0.0;
            std::int64_t count = 0;
            for (std::int64_t j = 0; j < n; ++j) {
                if (!(dist[static_cast<std::size_t>(j)] <= b2)) continue;
                const double* x = X + j * d;
                for (std::int64_t l = 0; l < d; ++l) sum[static_cast<std::size_t>(l)] += x[l];
                ++count;
            }
            if (count > 0) {
                const double c = static_cast<double>(count);
                for (std::int64_t l = 0; l < d; ++l) out[a * d + l] = sum[static_cast<std::size_t>(l)] / c;
            }
        }
    });
}

// labels[i] = the first centre (of m) at the smallest squared distance from
// sample i, distances[i] = that distance.
inline void kmeans_assign_kernel(const double* X, std::int64_t n, const double* centers,
                                 std::int64_t m, std::int64_t d, std::int64_t* labels,
                                 double* distances) {
    const SqDistBlocks ref(centers, m, d);
    parallel_for_rows(n, m, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        for_each_distance_row(ref, X, d, begin, end, [&](std::int64_t i, const double* dist) {
            double best = std::numeric_limits<double>::infinity();
            std::int64_t label = 0;
            for (std::int64_t c = 0; c < m; ++c) {
                if (dist[c] < best) {
                    best = dist[c];
                    label = c;
                }
            }
            labels[i] = label;
            distances[i] = best;
        });
    });
}

// sums (k, d) and counts (k) are zero-filled by the caller; sample i is added
// to cluster labels[i], in ascending sample order. Returns the first sample
// whose label lies outside [0, k), or -1 when every label is valid; the
// partial sums are then meaningless. Each label is read once and checked as
// read, so a label array rewritten by another thread never leads outside
// sums and counts.
inline std::int64_t kmeans_update_kernel(const double* X, std::int64_t n, std::int64_t d,
                                         const std::int64_t* labels, std::int64_t k, double* sums,
                                         std::int64_t* counts) {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t l = read_once(labels + i);
        if (!index_below(l, k)) return i;
        counts[l] += 1;
        double* s = sums + l * d;
        const double* x = X + i * d;
        for (std::int64_t f = 0; f < d; ++f) s[f] += x[f];
    }
    return -1;
}

}  // namespace zx::cluster
