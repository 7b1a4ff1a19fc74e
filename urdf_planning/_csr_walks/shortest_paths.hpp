// Dijkstra's single-source search over a CSR graph with non-negative weights:
// a min-heap of (distance, node) entries, strict relaxation, the path sum
// accumulated from the source outwards, and an optional early stop when the
// goal is popped. Pure C++.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "urdf_planning/_csr_walks/csr_graph.hpp"

namespace zx::csr_walks {

inline constexpr double kUnreached = std::numeric_limits<double>::infinity();

// Min-heap of (distance, node), the smaller distance first and at equal
// distance the smaller node, holding at most one entry per node: a node that
// is pushed again with a smaller distance has its entry moved up instead of a
// second entry being added. A lazy heap would keep the old entry and skip it
// when popped; it pops the current entries in the same order, so the search
// is the same, from a heap of at most n entries. No two entries are equal, so
// the pop order follows from the entries alone (any heap shape gives it; this
// one is four-ary: half as deep as a binary heap, its children side by side).
class DistanceHeap {
public:
    struct Entry {
        double dist;
        std::int64_t node;
    };

    // Room for n nodes; the heap starts empty.
    explicit DistanceHeap(std::int64_t n) : slot_(static_cast<std::size_t>(n), kAbsent) {
        a_.reserve(static_cast<std::size_t>(n));
    }

    bool empty() const { return a_.empty(); }
    std::int64_t top_node() const { return a_[0].node; }

    void clear() {
        for (const Entry& e : a_) slot_[static_cast<std::size_t>(e.node)] = kAbsent;
        a_.clear();
    }

    // Adds the node, or lowers its distance if it is already in the heap.
    void push(Entry e) {
        std::size_t hole = slot_[static_cast<std::size_t>(e.node)];
        if (hole == kAbsent) {
            hole = a_.size();
            a_.push_back(e);
        }
        rise(hole, e);
    }

    Entry pop() {
        const Entry top = a_[0];
        slot_[static_cast<std::size_t>(top.node)] = kAbsent;
        const Entry last = a_.back();
        a_.pop_back();
        const std::size_t size = a_.size();
        if (size == 0) return top;
        // The hole moves down to a leaf along the smaller children (chosen
        // without branches), then the last entry rises from there: it seldom
        // rises far, so this saves a comparison per level on the way down.
        std::size_t hole = 0;
        for (;;) {
            const std::size_t first = kArity * hole + 1;
            if (first >= size) break;
            std::size_t best;
            if (first + kArity <= size) {
                const std::size_t left = first + before(a_[first + 1], a_[first]);
                const std::size_t right = first + 2 + before(a_[first + 3], a_[first + 2]);
                best = before(a_[right], a_[left]) ? right : left;
            } else {
                best = first;
                for (std::size_t c = first + 1; c < size; ++c) {
                    if (before(a_[c], a_[best])) best = c;
                }
            }
            place(hole, a_[best]);
            hole = best;
        }
        rise(hole, last);
        return top;
    }

private:
    static constexpr std::size_t kArity = 4;
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

    static bool before(const Entry& x, const Entry& y) {
        return (x.dist < y.dist) | ((x.dist == y.dist) & (x.node < y.node));
    }

    void place(std::size_t i, const Entry& e) {
        a_[i] = e;
        slot_[static_cast<std::size_t>(e.node)] = i;
    }

    // Stores e at the hole or above it, moving down the parents that e precedes.
    void rise(std::size_t hole, const Entry& e) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / kArity;
            if (!before(e, a_[parent])) break;
            place(hole, a_[parent]);
            hole = parent;
        }
        place(hole, e);
    }

    std::vector<Entry> a_;
    std::vector<std::size_t> slot_;  // position of each node's entry, or kAbsent
};

// A weight the search may add: finite and not negative (-0.0 passes).
inline bool usable_weight(double w) {
    return w >= 0.0 && w <= std::numeric_limits<double>::max();
}

// The search from `source`: dist (n) is set to +inf except dist[source] = 0,
// pred (n, or null when not wanted) to -1; `goal` = -1 searches everything,
// otherwise the search stops when the goal is popped, before relaxing its
// edges. `heap` is the caller's, cleared here. Weights are read once per
// relaxation and checked like the caller's other values.
inline Fault dijkstra_search(const CsrGraph& g, const double* weights, std::int64_t source,
                             std::int64_t goal, double* dist, std::int64_t* pred,
                             DistanceHeap& heap) {
    for (std::int64_t i = 0; i < g.n; ++i) dist[i] = kUnreached;
    if (pred != nullptr) {
        for (std::int64_t i = 0; i < g.n; ++i) pred[i] = -1;
    }
    heap.clear();
    dist[source] = 0.0;
    heap.push({0.0, source});
    while (!heap.empty()) {
        const DistanceHeap::Entry e = heap.pop();
        const std::int64_t u = e.node;
        const double d = e.dist;
        if (u == goal) break;
        if (!heap.empty()) g.hint_neighbors(heap.top_node(), weights);
        std::int64_t lo, hi;
        if (!g.row(u, lo, hi)) return Fault::row_range;
        for (std::int64_t k = lo; k < hi; ++k) {
            std::int64_t v;
            if (!g.neighbor(k, v)) return Fault::neighbor;
            const double w = read_once(weights + k);
            if (!usable_weight(w)) return Fault::weight;
            const double c = d + w;
            if (c < dist[v]) {
                dist[v] = c;
                if (pred != nullptr) pred[v] = u;
                heap.push({c, v});
                g.hint_range(v);
            }
        }
    }
    return Fault::none;
}

}  // namespace zx::csr_walks
