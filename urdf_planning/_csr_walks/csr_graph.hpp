// The caller's CSR graph as the traversals see it, and the way they read it.
//
// The traversals run without the interpreter lock while they read the caller's
// indptr, indices and weights in place, so another thread may rewrite those
// arrays after the up-front checks. Every value that addresses memory is
// therefore loaded once into a local and checked right there: a row range must
// lie inside [0, nnz) and a neighbour inside [0, n). A value that fails ends
// the traversal with a Fault, which the binding turns into the same ValueError
// as the up-front check once the lock is held again. Pure C++.
#pragma once

#include <cstdint>

namespace zx::csr_walks {

// Why a traversal stopped early.
enum class Fault {
    none,
    row_range,  // indptr no longer describes rows inside indices
    neighbor,   // a stored neighbour outside [0, n)
    weight,     // a weight that is negative or not finite
};

// One load of a value that another thread may be writing: the compiler
// neither repeats nor splits it, so the value checked is the value used.
template <class T>
inline T read_once(const T* p) {
    T value;
    __atomic_load(p, &value, __ATOMIC_RELAXED);
    return value;
}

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
        if (static_cast<std::uint64_t>(lo) < static_cast<std::uint64_t>(nnz)) {
            __builtin_prefetch(indices + lo);
            if (weights != nullptr) __builtin_prefetch(weights + lo);
        }
    }

    // The neighbour stored at position k, read once; false when it is not a node.
    bool neighbor(std::int64_t k, std::int64_t& v) const {
        v = read_once(indices + k);
        return static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(n);
    }
};

// The structural checks in their fixed order, on arrays of the right
// dimensions (the binding checks those first). Each returns true when it passes.
inline bool starts_at_zero_ends_at_nnz(const CsrGraph& g) {
    return g.indptr[0] == 0 && g.indptr[g.n] == g.nnz;
}

inline bool non_decreasing_non_negative(const CsrGraph& g) {
    bool bad = false;
    for (std::int64_t u = 0; u < g.n; ++u) bad |= (g.indptr[u + 1] < g.indptr[u]) | (g.indptr[u] < 0);
    return !bad;
}

inline bool neighbors_inside(const CsrGraph& g) {
    const auto n = static_cast<std::uint64_t>(g.n);
    bool bad = false;
    for (std::int64_t k = 0; k < g.nnz; ++k) bad |= static_cast<std::uint64_t>(g.indices[k]) >= n;
    return !bad;
}

}  // namespace zx::csr_walks
