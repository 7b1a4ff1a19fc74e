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
