// Dense affinities and k-nearest rows over the rows of one sample matrix.
// Pure C++ over contiguous buffers; the caller has validated the inputs and
// allocated the outputs.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "learning/_cluster_prims/box_tree.hpp"
#include "learning/_cluster_prims/neighbors.hpp"
#include "learning/_cluster_prims/sqdist_blocks.hpp"

namespace zx::cluster {

// K[i][j] = exp((-gamma) * s(i, j)) off the diagonal, 0.0 on it.
inline void rbf_affinity_kernel(const double* X, std::int64_t n, std::int64_t d, double gamma,
                                double* K) {
    const SqDistBlocks ref(X, n, d);
    const double neg_gamma = -gamma;
    parallel_for_rows(n, n, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        constexpr std::int64_t kRows = 8;
        for (std::int64_t i0 = begin; i0 < end; i0 += kRows) {
            const std::int64_t count = std::min(kRows, end - i0);
            ref.rows(X + i0 * d, count, K + i0 * n, n);
            for (std::int64_t i = i0; i < i0 + count; ++i) {
                double* row = K + i * n;
                for (std::int64_t j = 0; j < n; ++j) row[j] = std::exp(neg_gamma * row[j]);
                row[i] = 0.0;
            }
        }
    });
}

// For every row i of X (n, d), calls on_row(i, nearest) where nearest points at
// the k nearest other rows in ascending (distance, index) order. Rows are
// spread over worker threads; on_row must only write row i's own output.
template <class OnRow>
void for_each_knn_row(const double* X, std::int64_t n, std::int64_t d, std::int64_t k,
                      OnRow&& on_row) {
    if (BoxTree::worthwhile(n, d) && k <= kSmallK) {
        // Few features: a tree of bounding boxes finds the same neighbours
        // while evaluating a small fraction of the pairs.
        const BoxTree tree(X, n, d);
        parallel_for_rows(n, n, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
            std::vector<Candidate> list;
            list.reserve(static_cast<std::size_t>(k + 1));
            std::vector<std::int64_t> stack;
            for (std::int64_t i = begin; i < end; ++i) {
                tree.nearest(X + i * d, i, k, list, stack);
                on_row(i, list.data());
            }
        });
        return;
    }
    const SqDistBlocks ref(X, n, d);
    parallel_for_rows(n, n, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        // One candidate list and one distance block per row block, reused per row.
        std::vector<Candidate> list;
        list.reserve(static_cast<std::size_t>(n - 1));
        for_each_distance_row(ref, X, d, begin, end, [&](std::int64_t i, const double* dist) {
            list.clear();
            if (k <= kSmallK) {
                keep_k_nearest(dist, n, i, k, list);
            } else {
                for (std::int64_t j = 0; j < n; ++j) {
                    if (j != i) list.push_back(Candidate{dist[j], j});
                }
                select_k_nearest(list, static_cast<std::size_t>(k));
            }
            on_row(i, list.data());
        });
    });
}

// A: n x n, zero-filled by the caller. Row i gets 1.0 at its k nearest, then
// the matrix becomes the union of the directed relations.
inline void knn_affinity_kernel(const double* X, std::int64_t n, std::int64_t d, std::int64_t k,
                                double* A) {
    for_each_knn_row(X, n, d, k, [&](std::int64_t i, const Candidate* nearest) {
        for (std::int64_t t = 0; t < k; ++t) A[i * n + nearest[t].index] = 1.0;
    });
    // Union of the directed relations, in row-major tiles so both A[i][j] and
    // A[j][i] stay in cache.
    constexpr std::int64_t kTile = 64;
    for (std::int64_t i0 = 0; i0 < n; i0 += kTile) {
        for (std::int64_t j0 = i0; j0 < n; j0 += kTile) {
            const std::int64_t i1 = std::min(i0 + kTile, n), j1 = std::min(j0 + kTile, n);
            for (std::int64_t i = i0; i < i1; ++i) {
                for (std::int64_t j = std::max(j0, i + 1); j < j1; ++j) {
                    const double a = A[j * n + i];
                    const double b = A[i * n + j];
                    const double v = a > b ? a : b;
                    A[i * n + j] = v;
                    A[j * n + i] = v;
                }
            }
        }
    }
}

}  // namespace zx::cluster
