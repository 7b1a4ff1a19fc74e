// Neighbour order and k-nearest selection. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zx::cluster {

struct Candidate {
    double distance;
    std::int64_t index;
};

// Ascending distance; equal distances fall back to the lower index.
inline bool neighbor_less(const Candidate& a, const Candidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
}

// Reorders list so that its first k entries are the k smallest candidates
// under neighbor_less, ascending (0 <= k <= list.size()). A selection around
// position k followed by a sort of the first k, never a full sort unless
// k is the whole list.
inline void select_k_nearest(std::vector<Candidate>& list, std::size_t k) {
    if (k < list.size()) {
        std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k), list.end(),
                         neighbor_less);
        std::sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k), neighbor_less);
    } else {
        std::sort(list.begin(), list.end(), neighbor_less);
    }
}

}  // namespace zx::cluster

namespace zx::cluster {

// Largest k for which keep_k_nearest is used instead of a selection over the
// whole candidate list.
inline constexpr std::int64_t kSmallK = 32;

// The same outcome as building the candidate list (dist[j], j) for every
// j != skip and calling select_k_nearest(list, k), for small k: one pass that
// keeps the k best seen so far in ascending order. Once k are held, a later
// candidate enters only with a distance strictly below the k-th (later indices
// lose ties), so most candidates cost one comparison, tested eight at a time.
// list receives exactly the k entries.
inline void keep_k_nearest(const double* dist, std::int64_t n, std::int64_t skip, std::int64_t k,
                           std::vector<Candidate>& list) {
    list.clear();
    if (k <= 0) return;
    const auto insert = [&list](Candidate c) {
        auto pos = list.end();
        while (pos != list.begin() && neighbor_less(c, *(pos - 1))) --pos;
        list.insert(pos, c);
    };
    std::int64_t j = 0;
    for (; j < n && static_cast<std::int64_t>(list.size()) < k; ++j) {
        if (j != skip) insert(Candidate{dist[j], j});
    }
    if (static_cast<std::int64_t>(list.size()) < k) return;  // fewer than k candidates
    double worst = list.back().distance;
    const auto consider = [&](std::int64_t t) {
        if (dist[t] < worst && t != skip) {
            list.pop_back();
            insert(Candidate{dist[t], t});
            worst = list.back().distance;
        }
    };
    constexpr std::int64_t kStep = 8;
    for (; j + kStep <= n; j += kStep) {
        bool any = false;
        for (std::int64_t t = 0; t < kStep; ++t) any |= dist[j + t] < worst;
        if (!any) continue;
        for (std::int64_t t = j; t < j + kStep; ++t) consider(t);
    }
    for (; j < n; ++j) consider(j);
}

}  // namespace zx::cluster
