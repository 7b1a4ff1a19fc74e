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

// The k nearest candidates under neighbor_less, ascending, for a candidate
// stream that arrives in ascending index order and holds few selected
// entries: a sorted buffer of k entries, where a later candidate displaces
// the current k-th only at a strictly smaller distance (at equal distance its
// index is larger). The outcome is the unique one select_k_nearest gives.
class NearestK {
public:
    explicit NearestK(std::size_t capacity) { best_.reserve(capacity); }

    void reset(std::size_t k) {
        k_ = k;
        best_.clear();
    }

    void offer(double distance, std::int64_t index) {
        if (best_.size() == k_) {
            if (!(distance < best_.back().distance)) return;
            best_.pop_back();
        }
        std::size_t pos = best_.size();
        best_.push_back(Candidate{distance, index});
        while (pos > 0 && distance < best_[pos - 1].distance) {
            best_[pos] = best_[pos - 1];
            --pos;
        }
        best_[pos] = Candidate{distance, index};
    }

    const std::vector<Candidate>& selected() const { return best_; }

private:
    std::size_t k_ = 0;
    std::vector<Candidate> best_;
};

// Streaming selection pays off while the kept buffer is short; beyond this
// many neighbours the candidates are collected and selected in one pass.
inline constexpr std::int64_t kStreamingNeighbors = 32;

// out (n, d) starts as a copy of X. Every NaN of X gets the plain or
// inverse-distance weighted mean of its feature over the k nearest rows of
// X_fit (m, d) that observe the feature and share at least one observed
// feature with the row. Distances and NaN tests read X, never out.
inline void knn_impute_kernel(const double* X, std::int64_t n, const double* X_fit, std::int64_t m,
                              std::int64_t d, std::int64_t k, bool weighted, double* out) {
    std::vector<double> XT(static_cast<std::size_t>(m * d));
    transpose_rows(X_fit, m, d, XT.data());
    const std::vector<std::uint64_t> keep = observed_masks(XT.data(), m * d);
    const bool streaming = k <= kStreamingNeighbors;
    parallel_for_rows(n, d, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        std::vector<Candidate> list;
        list.reserve(static_cast<std::size_t>(streaming ? 0 : m));
        NearestK nearest(static_cast<std::size_t>(streaming ? k : 0));
        std::vector<double> dist(static_cast<std::size_t>(m));
        std::vector<std::int64_t> shared(static_cast<std::size_t>(m));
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
                const double* donors = XT.data() + i * m;
                const std::uint64_t* observed = keep.data() + i * m;
                const Candidate* chosen;
                std::size_t kk;
                if (streaming) {
                    nearest.reset(static_cast<std::size_t>(k));
                    for (std::int64_t j = 0; j < m; ++j) {
                        if (observed[j] != 0 && shared[static_cast<std::size_t>(j)] != 0) {
                            nearest.offer(dist[static_cast<std::size_t>(j)], j);
                        }
                    }
                    chosen = nearest.selected().data();
                    kk = nearest.selected().size();
                } else {
                    list.clear();
                    for (std::int64_t j = 0; j < m; ++j) {
                        if (observed[j] != 0 && shared[static_cast<std::size_t>(j)] != 0) {
                            list.push_back(Candidate{dist[static_cast<std::size_t>(j)], j});
                        }
                    }
                    kk = std::min(list.size(), static_cast<std::size_t>(k));
                    select_k_nearest(list, kk);
                    chosen = list.data();
                }
                if (kk == 0) continue;  // no donor: the entry stays NaN
                double value;
                if (weighted) {
                    double total = 0.0, wsum = 0.0;
                    for (std::size_t t = 0; t < kk; ++t) {
                        const double r = std::sqrt(chosen[t].distance);
                        const double w = 1.0 / (r < 1e-12 ? 1e-12 : r);
                        total += w * donors[chosen[t].index];
                        wsum += w;
                    }
                    value = total / wsum;
                } else {
                    double total = 0.0;
                    for (std::size_t t = 0; t < kk; ++t) total += donors[chosen[t].index];
                    value = total / static_cast<double>(kk);
                }
                out[a * d + i] = value;
            }
        }
    });
}

}  // namespace zx::cluster
