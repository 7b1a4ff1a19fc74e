// Neighbour graphs in CSR form: k-nearest (symmetric), radius and
// eps-neighbourhoods. Pure C++ over contiguous buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "learning/_cluster_prims/affinity.hpp"

namespace zx::cluster {

// Per-row neighbour lists, concatenated into CSR arrays once their lengths are
// known. Rows are built in parallel, each by one body call.
template <class Entry>
using RowLists = std::vector<std::vector<Entry>>;

// The symmetric k-nearest graph: row i holds the ascending set of i's k
// nearest together with every j that has i among its k nearest.
inline RowLists<std::int64_t> knn_graph_lists(const double* X, std::int64_t n, std::int64_t d,
                                              std::int64_t k) {
    RowLists<std::int64_t> forward(static_cast<std::size_t>(n));
    for_each_knn_row(X, n, d, k, [&](std::int64_t i, const Candidate* nearest) {
        std::vector<std::int64_t>& row = forward[static_cast<std::size_t>(i)];
        row.resize(static_cast<std::size_t>(k));
        for (std::int64_t t = 0; t < k; ++t) row[static_cast<std::size_t>(t)] = nearest[t].index;
    });
    // Reverse relation: rows scanned in ascending order, so each reverse list
    // comes out ascending.
    RowLists<std::int64_t> reverse(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j : forward[static_cast<std::size_t>(i)]) {
            reverse[static_cast<std::size_t>(j)].push_back(i);
        }
    }
    RowLists<std::int64_t> merged(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < merged.size(); ++i) {
        std::vector<std::int64_t>& fwd = forward[i];
        std::sort(fwd.begin(), fwd.end());
        const std::vector<std::int64_t>& rev = reverse[i];
        std::vector<std::int64_t>& out = merged[i];
        out.reserve(fwd.size() + rev.size());
        std::size_t a = 0, b = 0;
        while (a < fwd.size() || b < rev.size()) {
            std::int64_t v;
            if (b == rev.size() || (a < fwd.size() && fwd[a] < rev[b])) {
                v = fwd[a++];
            } else if (a == fwd.size() || rev[b] < fwd[a]) {
                v = rev[b++];
            } else {
                v = fwd[a++];
                ++b;
            }
            out.push_back(v);
        }
        std::vector<std::int64_t>().swap(fwd);
    }
    return merged;
}

struct RadiusHit {
    std::int64_t index;
    double distance;
};

// Every row j of X_fit (m, d) with squared distance to row a of X at most r2,
// ascending j, with its Euclidean distance. lists must hold n rows.
inline void radius_neighbors_kernel(const double* X, std::int64_t n, const double* X_fit,
                                    std::int64_t m, std::int64_t d, double r2,
                                    RowLists<RadiusHit>& lists) {
    if (BoxTree::worthwhile(m, d)) {
        const BoxTree tree(X_fit, m, d);
        parallel_for_rows(n, m, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
            std::vector<std::int64_t> stack;
            for (std::int64_t a = begin; a < end; ++a) {
                std::vector<RadiusHit>& row = lists[static_cast<std::size_t>(a)];
                tree.within(X + a * d, r2, stack, [&](std::int64_t j, double s) {
                    row.push_back(RadiusHit{j, std::sqrt(s > 0.0 ? s : 0.0)});
                });
                std::sort(row.begin(), row.end(),
                          [](const RadiusHit& u, const RadiusHit& v) { return u.index < v.index; });
            }
        });
        return;
    }
    const SqDistBlocks ref(X_fit, m, d);
    parallel_for_rows(n, m, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        for_each_distance_row(ref, X, d, begin, end, [&](std::int64_t a, const double* dist) {
            std::vector<RadiusHit>& row = lists[static_cast<std::size_t>(a)];
            for_each_at_most(dist, m, r2, [&](std::int64_t j) {
                const double s = dist[j];
                row.push_back(RadiusHit{j, std::sqrt(s > 0.0 ? s : 0.0)});
            });
        });
    });
}

// Every row j of X (n, d) within squared distance e2 of row a, a included.
inline void eps_neighbors_kernel(const double* X, std::int64_t n, std::int64_t d, double e2,
                                 RowLists<std::int64_t>& lists) {
    if (BoxTree::worthwhile(n, d)) {
        const BoxTree tree(X, n, d);
        parallel_for_rows(n, n, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
            std::vector<std::int64_t> stack;
            for (std::int64_t a = begin; a < end; ++a) {
                std::vector<std::int64_t>& row = lists[static_cast<std::size_t>(a)];
                tree.within(X + a * d, e2, stack, [&](std::int64_t j, double) { row.push_back(j); });
                std::sort(row.begin(), row.end());
            }
        });
        return;
    }
    const SqDistBlocks ref(X, n, d);
    parallel_for_rows(n, n, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        for_each_distance_row(ref, X, d, begin, end, [&](std::int64_t a, const double* dist) {
            std::vector<std::int64_t>& row = lists[static_cast<std::size_t>(a)];
            for_each_at_most(dist, n, e2, [&](std::int64_t j) { row.push_back(j); });
        });
    });
}

}  // namespace zx::cluster
