// DBSCAN labelling over a validated square CSR neighbourhood graph. Pure C++.
//
// Both passes read the caller's indptr and indices in place; every value is
// checked again where it is used (see csr_row_range), so a graph rewritten
// by another thread after the checks stops the pass with a fault instead of
// leading it outside the arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "common/caller_memory.hpp"
#include "learning/_cluster_prims/propagate.hpp"

namespace zx::cluster {

// core[u] = 1 when row u stores at least min_samples entries (its own entry
// included when stored); `count` receives the number of core nodes.
inline CsrFault mark_core_nodes(const std::int64_t* indptr, std::int64_t n, std::int64_t nnz,
                                std::int64_t min_samples, std::uint8_t* core,
                                std::int64_t& count) {
    count = 0;
    for (std::int64_t u = 0; u < n; ++u) {
        std::int64_t p0, p1;
        if (!csr_row_range(indptr, u, nnz, p0, p1)) return CsrFault::row_pointer;
        core[u] = p1 - p0 >= min_samples ? 1 : 0;
        count += core[u];
    }
    return CsrFault::none;
}

// Expands clusters from the core nodes in ascending order, depth first
// (last in, first out). labels (n) starts at -1; a node keeps the first
// cluster that reaches it; only core nodes' rows are followed.
inline CsrFault dbscan_expand(const std::int64_t* indptr, const std::int64_t* indices,
                              std::int64_t n, std::int64_t nnz, const std::uint8_t* core,
                              std::int64_t* labels) {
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
            std::int64_t p0, p1;
            if (!csr_row_range(indptr, u, nnz, p0, p1)) return CsrFault::row_pointer;
            for (std::int64_t p = p0; p < p1; ++p) {
                const std::int64_t v = read_once(indices + p);
                if (!index_below(v, n)) return CsrFault::index;
                if (labels[v] == -1) labels[v] = cluster;
                if (!visited[static_cast<std::size_t>(v)]) {
                    visited[static_cast<std::size_t>(v)] = 1;
                    if (core[v]) stack.push_back(v);
                }
            }
        }
        ++cluster;
    }
    return CsrFault::none;
}

}  // namespace zx::cluster
