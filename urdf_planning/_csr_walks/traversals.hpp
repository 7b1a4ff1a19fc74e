// Unweighted traversals of a CSR graph: breadth-first order, weakly connected
// components by union-find, the lexicographically smallest topological order,
// multi-source hop distances and strongly connected components.
// Every algorithm follows the stored row order; none recurses. Work storage is
// handed in by the caller, sized as each function states. Pure C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "urdf_planning/_csr_walks/csr_graph.hpp"

namespace zx::csr_walks {

// How many queued nodes ahead the breadth-first searches ask for rows.
inline constexpr std::int64_t kAhead = 8;

// The breadth-first loop shared by both searches: queue[head, tail) holds the
// nodes still to expand, in order; claim(u, v) marks v as reached from u and
// returns true when v was new, which enqueues it. Each node is claimed at
// most once, so the queue never holds more than n entries. *tail receives the
// final queue length.
template <class Claim>
inline Fault breadth_first(const CsrGraph& g, std::int64_t* queue, std::int64_t* tail,
                           Claim claim) {
    std::int64_t head = 0, end = *tail;
    while (head < end) {
        if (head + 2 * kAhead < end) g.hint_range(queue[head + 2 * kAhead]);
        if (head + kAhead < end) g.hint_neighbors(queue[head + kAhead]);
        const std::int64_t u = queue[head++];
        std::int64_t lo, hi;
        if (!g.row(u, lo, hi)) return Fault::row_range;
        for (std::int64_t k = lo; k < hi; ++k) {
            std::int64_t v;
            if (!g.neighbor(k, v)) return Fault::neighbor;
            if (claim(u, v)) queue[end++] = v;
        }
    }
    *tail = end;
    return Fault::none;
}

// Breadth-first visiting order from `start`: visited (n, all clear), order
// (n entries, doubling as the FIFO queue: dequeue order is enqueue order).
// A node is marked when it is enqueued. *count receives the number of nodes
// reached.
inline Fault bfs_order_kernel(const CsrGraph& g, std::int64_t start, std::uint8_t* visited,
                              std::int64_t* order, std::int64_t* count) {
    visited[start] = 1;
    order[0] = start;
    *count = 1;
    return breadth_first(g, order, count, [visited](std::int64_t, std::int64_t v) {
        if (visited[v]) return false;
        visited[v] = 1;
        return true;
    });
}

// Root of x's set; every node on the path from x, x included, is then linked
// to the root directly (full path compression, two passes).
inline std::int64_t find_root(std::int64_t* parent, std::int64_t x) {
    std::int64_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        const std::int64_t next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

// Weakly connected components: parent (n) receives each node's root id, rank
// (n) is work storage (a rank never exceeds log2 n). Edges are united in
// stored order, the source's root found first; union by rank, the source's
// root surviving on equal ranks.
inline Fault connected_components_kernel(const CsrGraph& g, std::int64_t* parent,
                                         std::uint8_t* rank) {
    for (std::int64_t i = 0; i < g.n; ++i) {
        parent[i] = i;
        rank[i] = 0;
    }
    for (std::int64_t u = 0; u < g.n; ++u) {
        std::int64_t lo, hi;
        if (!g.row(u, lo, hi)) return Fault::row_range;
        for (std::int64_t k = lo; k < hi; ++k) {
            std::int64_t v;
            if (!g.neighbor(k, v)) return Fault::neighbor;
            const std::int64_t ru = find_root(parent, u);
            const std::int64_t rv = find_root(parent, v);
            if (ru == rv) continue;
            if (rank[ru] < rank[rv]) {
                parent[ru] = rv;
            } else {
                parent[rv] = ru;
                if (rank[ru] == rank[rv]) ++rank[ru];
            }
        }
    }
    // After find_root(i), parent[i] is i's root: the labels are the parents.
    for (std::int64_t i = 0; i < g.n; ++i) find_root(parent, i);
    return Fault::none;
}

// Kahn's algorithm with a min-heap of ready node ids: order (n) receives the
// nodes in the order they are taken, *count how many were taken (n unless the
// graph has a directed cycle). in_degree (n) and heap (n) are work storage;
// repeated edges and self-loops count. Ids are unique, so the heap's pop order
// is simply increasing id among the ready nodes.
inline Fault topological_order_kernel(const CsrGraph& g, std::int64_t* in_degree,
                                      std::int64_t* heap, std::int64_t* order,
                                      std::int64_t* count) {
    const std::greater<std::int64_t> later;
    for (std::int64_t i = 0; i < g.n; ++i) in_degree[i] = 0;
    for (std::int64_t k = 0; k < g.nnz; ++k) {
        std::int64_t v;
        if (!g.neighbor(k, v)) return Fault::neighbor;
        ++in_degree[v];
    }
    std::int64_t ready = 0;
    for (std::int64_t i = 0; i < g.n; ++i) {
        if (in_degree[i] == 0) heap[ready++] = i;  // increasing ids already form a min-heap
    }
    std::int64_t taken = 0;
    while (ready > 0) {
        std::pop_heap(heap, heap + ready, later);
        const std::int64_t u = heap[--ready];
        order[taken++] = u;
        std::int64_t lo, hi;
        if (!g.row(u, lo, hi)) return Fault::row_range;
        for (std::int64_t k = lo; k < hi; ++k) {
            std::int64_t v;
            if (!g.neighbor(k, v)) return Fault::neighbor;
            // In-degrees only fall from here on, so a node becomes ready at
            // most once and the heap and the order never exceed n entries.
            if (--in_degree[v] == 0) {
                heap[ready++] = v;
                std::push_heap(heap, heap + ready, later);
            }
        }
    }
    *count = taken;
    return Fault::none;
}

// Marks one start node of a multi-source search (distance 0, enqueued) unless
// it already is one. False for an id outside [0, n). The entry is read once.
inline bool seed_start(const std::int64_t* starts, std::int64_t i, std::int64_t n,
                       std::int64_t* distance, std::int64_t* queue, std::int64_t* tail) {
    const std::int64_t s = read_once(starts + i);
    if (s < 0 || s >= n) return false;
    if (distance[s] == -1) {
        distance[s] = 0;
        queue[(*tail)++] = s;
    }
    return true;
}

// Hop distances from the seeded start nodes: distance (n) holds 0 at the
// starts and -1 elsewhere, queue (n) holds the `queued` starts in order.
inline Fault multi_source_bfs_kernel(const CsrGraph& g, std::int64_t* distance,
                                     std::int64_t* queue, std::int64_t queued) {
    return breadth_first(g, queue, &queued, [distance](std::int64_t u, std::int64_t v) {
        if (distance[v] != -1) return false;
        distance[v] = distance[u] + 1;
        return true;
    });
}

// A private 32-bit copy of the graph arrays, checked as a whole while it is
// made, for graphs whose ids and positions fit: the depth-first search of the
// strongly connected components follows one chain of dependent reads (a row,
// a neighbour, that neighbour's row, ...), so it gains more from half-size
// arrays than the copy costs, and reads the copy without further checks.
// Same row interface as CsrGraph.
class CompactRows {
public:
    // Room for the copy of g (taken by copy_from).
    explicit CompactRows(const CsrGraph& g)
        : ptr_(static_cast<std::size_t>(g.n) + 1), idx_(static_cast<std::size_t>(g.nnz)) {}

    // True when n + 2 and nnz fit 32 bits (visit numbers reach n + 1).
    static bool fits(const CsrGraph& g) {
        constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
        return g.n <= limit - 2 && g.nnz <= limit;
    }

    // Copies g's arrays, each value read once and checked before it is
    // narrowed: node ids in [0, n), row pointers in [0, nnz], never decreasing.
    Fault copy_from(const CsrGraph& g) {
        const auto n = static_cast<std::uint64_t>(g.n);
        std::uint64_t ids = ~std::uint64_t{0};  // sign set while every id is a node
        for (std::int64_t k = 0; k < g.nnz; ++k) {
            const auto v = static_cast<std::uint64_t>(read_once(g.indices + k));
            ids &= node_sign(v, n);
            idx_[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(v);
        }
        if ((ids >> 63) == 0) return Fault::neighbor;
        const auto nnz = static_cast<std::uint64_t>(g.nnz);
        std::uint64_t signs = 0;  // sign set by a pointer outside [0, nnz]
        for (std::int64_t u = 0; u <= g.n; ++u) {
            const auto p = static_cast<std::uint64_t>(read_once(g.indptr + u));
            signs |= p | (nnz - p);
            ptr_[static_cast<std::size_t>(u)] = static_cast<std::int32_t>(p);
        }
        for (std::size_t u = 0; u < ptr_.size() - 1; ++u) {
            signs |= static_cast<std::uint64_t>(static_cast<std::int64_t>(ptr_[u + 1]) - ptr_[u]);
        }
        return (signs >> 63) == 0 ? Fault::none : Fault::row_range;
    }

    bool row(std::int64_t u, std::int64_t& lo, std::int64_t& hi) const {
        lo = ptr_[static_cast<std::size_t>(u)];
        hi = ptr_[static_cast<std::size_t>(u) + 1];
        return true;
    }

    bool neighbor(std::int64_t k, std::int64_t& v) const {
        v = idx_[static_cast<std::size_t>(k)];
        return true;
    }

private:
    std::vector<std::int32_t> ptr_, idx_;
};

// Strongly connected components, labelled as Kosaraju's two passes label
// them: a depth-first pass over the graph as stored (roots in increasing id,
// edges in stored order) gives the finish order, and a pass over the reversed
// graph in reverse finish order meets one component per new root, numbering
// them 0, 1, ... So a component's label is its rank in decreasing order of the
// latest finish time among its nodes.
//
// Both passes are computed in the one depth-first pass (Pearce's iterative
// form of Tarjan's algorithm), which needs no reversed graph: it walks the
// same tree as Kosaraju's first pass, so its finish times are the same, and it
// completes a component exactly when the component's first-visited node
// finishes. That node is an ancestor of every other node of its component, so
// it is the one that finishes last; components therefore complete in
// increasing order of their latest finish time, and the k-th of K to complete
// takes label K - 1 - k.
//
// rindex[v] is 0 while v is unvisited, then its visit number or the lowest
// one it reaches (while v is open), then, once its component is complete, a
// component number counted down from n, always above every open visit number.
// Index is the type of those numbers; Rows gives the graph's rows (the
// caller's arrays checked at each read, or a CompactRows copy).
template <class Index, class Rows>
class StronglyConnected {
public:
    StronglyConnected(const Rows& rows, std::int64_t n)
        : g_(rows), n_(n), rindex_(static_cast<std::size_t>(n)) {
        frames_.reserve(static_cast<std::size_t>(n));
        open_.reserve(static_cast<std::size_t>(n));
    }

    // The search; labels() then gives the labels.
    Fault run() {
        Index* rindex = rindex_.data();
        for (std::int64_t i = 0; i < n_; ++i) rindex[i] = 0;
        index_ = 1;
        component_ = static_cast<Index>(n_);
        for (std::int64_t r = 0; r < n_; ++r) {
            if (rindex[r] != 0) continue;
            if (Fault f = visit(r); f != Fault::none) return f;
            while (!frames_.empty()) {
                // Scan the top node's edges up to its next unvisited neighbour,
                // keeping the lowest number reached.
                Frame& top = frames_.back();
                Index low = rindex[top.node];
                bool root = top.root;
                std::int64_t k = top.next, w = -1;
                for (; k < top.end; ++k) {
                    if (!g_.neighbor(k, w)) return Fault::neighbor;
                    const Index reached = rindex[w];
                    if (reached == 0) break;
                    if (reached < low) {
                        low = reached;
                        root = false;
                    }
                }
                rindex[top.node] = low;
                top.root = root;
                if (k < top.end) {
                    top.next = k + 1;
                    if (Fault f = visit(w); f != Fault::none) return f;
                } else {
                    finish();
                }
            }
        }
        return Fault::none;
    }

    // label (n) receives the labels: component numbers run from n down to
    // component_ + 1 in completion order.
    void labels(std::int64_t* label) const {
        const std::int64_t last = static_cast<std::int64_t>(component_) + 1;
        for (std::int64_t i = 0; i < n_; ++i) {
            label[i] = static_cast<std::int64_t>(rindex_[static_cast<std::size_t>(i)]) - last;
        }
    }

private:
    struct Frame {
        std::int64_t next, end;
        Index node;
        bool root;  // no edge from its subtree reaches a node visited before it
    };

    Fault visit(std::int64_t v) {
        std::int64_t lo, hi;
        if (!g_.row(v, lo, hi)) return Fault::row_range;
        rindex_[v] = index_++;
        frames_.push_back({lo, hi, static_cast<Index>(v), true});
        return Fault::none;
    }

    // The node on top has scanned all its edges: it completes its component
    // when it is the component's first node, else waits on the open stack.
    // Its parent's frame then takes the lower of their numbers.
    void finish() {
        const Frame done = frames_.back();
        frames_.pop_back();
        const Index v = done.node;
        if (done.root) {
            --index_;
            while (!open_.empty() && rindex_[v] <= rindex_[open_.back()]) {
                rindex_[open_.back()] = component_;
                open_.pop_back();
                --index_;
            }
            rindex_[v] = component_--;
        } else {
            open_.push_back(v);
        }
        if (!frames_.empty()) {
            Frame& parent = frames_.back();
            if (rindex_[v] < rindex_[parent.node]) {
                rindex_[parent.node] = rindex_[v];
                parent.root = false;
            }
        }
    }

    const Rows& g_;
    std::int64_t n_;
    std::vector<Index> rindex_;
    std::vector<Frame> frames_;
    std::vector<Index> open_;  // visited nodes whose component is not complete yet
    Index index_ = 1;                 // next visit number
    Index component_ = 0;             // next component number
};

}  // namespace zx::csr_walks
