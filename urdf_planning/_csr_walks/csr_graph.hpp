// The caller's CSR graph as the traversals see it, and the way they read it.
//
// The traversals run without the interpreter lock while they read the caller's
// indptr, indices and weights in place, so another thread may rewrite those
// arrays after the up-front checks. Every value that addresses memory is
// therefore loaded once into a local and checked right there: a row range must
// lie inside [0, nnz) and a neighbour inside [0, n) (the strongly connected
// components instead copy the arrays once and check the copy; traversals.hpp).
// A value that fails ends the traversal with a Fault, which the binding turns
// into the same ValueError as the up-front check once the lock is held again.
// Pure C++.
#pragma once

#include <cstdint>

#include "common/caller_memory.hpp"

namespace zx::csr_walks {

// Why a traversal stopped early.
enum class Fault {
    none,
    row_range,  // indptr no longer describes rows inside indices
    neighbor,   // a stored neighbour outside [0, n)
    weight,     // a weight that is negative or not finite
};

// The validated graph: n nodes, nnz stored edges, arrays read in place.
struct CsrGraph {
    const std::int64_t* indptr;
    const std::int64_t* indices;
    std::int64_t n;
    std::int64_t nnz;

    // Row u's edge positions [lo, hi), read once; false when they do not lie
    // inside indices.
    bool row(std::int64_t u, std::int64_t& lo, std::int64_t& hi) const {
        lo = read_once(indptr + u);
        hi = read_once(indptr + u + 1);
        return 0 <= lo && lo <= hi && hi <= nnz;
    }

    // Cache hints for a row that will be read soon: first its range, then,
    // once the range is likely cached, the start of its neighbours (and
    // weights). A value read here only steers the hint; nothing is addressed
    // through it.
    void hint_range(std::int64_t u) const { __builtin_prefetch(indptr + u); }

    void hint_neighbors(std::int64_t u, const double* weights = nullptr) const {
        const std::int64_t lo = read_once(indptr + u);
        if (index_below(lo, nnz)) {
            __builtin_prefetch(indices + lo);
            if (weights != nullptr) __builtin_prefetch(weights + lo);
        }
    }

    // The neighbour stored at position k, read once; false when it is not a node.
    bool neighbor(std::int64_t k, std::int64_t& v) const {
        v = read_once(indices + k);
        return index_below(v, n);
    }
};

// The structural checks in their fixed order, on arrays of the right
// dimensions (the binding checks those first). Each returns true when it passes.
inline bool starts_at_zero_ends_at_nnz(const CsrGraph& g) {
    return g.indptr[0] == 0 && g.indptr[g.n] == g.nnz;
}

// Both scans below gather sign bits with plain integer arithmetic (no
// branch, no 64-bit compare), which the compiler vectorises.

// indptr[u] >= 0 and indptr[u + 1] - indptr[u] >= 0 for every u < n. The
// difference may wrap only when indptr[u + 1] is negative, which is caught as
// the sign of indptr[u + 1] itself (u + 1 < n) or by the previous check
// (indptr[n] = nnz).
inline bool non_decreasing_non_negative(const CsrGraph& g) {
    std::uint64_t signs = 0;
    for (std::int64_t u = 0; u < g.n; ++u) {
        const auto lo = static_cast<std::uint64_t>(g.indptr[u]);
        const auto hi = static_cast<std::uint64_t>(g.indptr[u + 1]);
        signs |= lo | (hi - lo);
    }
    return (signs >> 63) == 0;
}

// Sign bit set exactly when 0 <= v < n (v and n as 64-bit two's complement,
// n >= 0): v >= 0 leaves the sign of ~v clear, and then v < n sets the sign of
// v - n. AND-ed over many ids it tells whether all are nodes.
inline std::uint64_t node_sign(std::uint64_t v, std::uint64_t n) { return ~v & (v - n); }

// 0 <= indices[k] < n for every k.
inline bool neighbors_inside(const CsrGraph& g) {
    const auto n = static_cast<std::uint64_t>(g.n);
    std::uint64_t all = ~std::uint64_t{0};
    for (std::int64_t k = 0; k < g.nnz; ++k) all &= node_sign(static_cast<std::uint64_t>(g.indices[k]), n);
    return (all >> 63) != 0;
}

}  // namespace zx::csr_walks
