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
// keeps the k best seen so far in ascending order, so most candidates cost one
// comparison with the current k-th. list receives exactly the k entries.
inline void keep_k_nearest(const double* dist, std::int64_t n, std::int64_t skip, std::int64_t k,
                           std::vector<Candidate>& list) {
    list.clear();
    if (k <= 0) return;
    for (std::int64_t j = 0; j < n; ++j) {
        if (j == skip) continue;
        const Candidate c{dist[j], j};
        if (static_cast<std::int64_t>(list.size()) == k) {
            // Later indices lose ties, so only a strictly smaller distance enters.
            if (!(c.distance < list.back().distance)) continue;
            list.pop_back();
        }
        auto pos = list.end();
        while (pos != list.begin() && neighbor_less(c, *(pos - 1))) --pos;
        list.insert(pos, c);
    }
}

}  // namespace zx::cluster
