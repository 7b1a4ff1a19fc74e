// DBSCAN labelling over a validated square CSR neighbourhood graph. Pure C++.
#pragma once

#include <cstdint>
#include <vector>

namespace zx::cluster {

// core[u] = 1 when row u stores at least min_samples entries (its own entry
// included when stored); returns the number of core nodes.
inline std::int64_t mark_core_nodes(const std::int64_t* indptr, std::int64_t n,
                                    std::int64_t min_samples, std::uint8_t* core) {
    std::int64_t count = 0;
    for (std::int64_t u = 0; u < n; ++u) {
        core[u] = indptr[u + 1] - indptr[u] >= min_samples ? 1 : 0;
        count += core[u];
    }
    return count;
}

// Expands clusters from the core nodes in ascending order, depth first
// (last in, first out). labels (n) starts at -1; a node keeps the first
// cluster that reaches it; only core nodes' rows are followed. Every index
// in indices lies in [0, n).
inline void dbscan_expand(const std::int64_t* indptr, const std::int64_t* indices, std::int64_t n,
                          const std::uint8_t* core, std::int64_t* labels) {
    std::vector<std::uint8_t> visited(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> stack;
    stack.reserve(static_cast<std::size_t>(n));
    std::int64_t cluster = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!core[i] || visited[static_cast<std::size_t>(i)]) continue;
        stack.clear();
        stack.push_back(i);
        visited[static_cast<std::size_t>(i)] = 1;
        labels[i] = cluster;
        while (!stack.empty()) {
            const std::int64_t u = stack.back();
            stack.pop_back();
            for (std::int64_t p = indptr[u]; p < indptr[u + 1]; ++p) {
                const std::int64_t v = indices[p];
                if (labels[v] == -1) labels[v] = cluster;
                if (!visited[static_cast<std::size_t>(v)]) {
                    visited[static_cast<std::size_t>(v)] = 1;
                    if (core[v]) stack.push_back(v);
                }
            }
        }
        ++cluster;
    }
}

}  // namespace zx::cluster
