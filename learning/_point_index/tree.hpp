// k-d tree over the rows of a float64 point matrix (n, d), one point per node,
// and its exact k-nearest search by squared Euclidean distance. Pure C++ over a
// C-contiguous buffer; the caller has validated the points and the queries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace zx::point_index {

// One tree node, holding exactly one row of the point matrix.
//
// A node built from two or more rows splits at depth t on axis t mod d at
// `split`, the coordinate of its own point: its left subtree holds rows whose
// coordinate on that axis is <= split, its right subtree rows whose coordinate
// is >= split. Such a node always has a left child; it has no right child when
// it was built from exactly two rows. A node built from one row has split 0.0
// and no children.
//
// Nodes live in one pool in the order they are created, a node before its
// children, so a node's left child (when it has one) is the next node of the
// pool; `right` holds the right child's position, kNoRight when there is only
// a left child, or kLeaf when the node has no children. The axis is not stored:
// it follows from the depth while walking down.
struct PointIndexNode {
    static constexpr std::int32_t kNoRight = -1;
    static constexpr std::int32_t kLeaf = -2;

    double split = 0.0;
    std::int32_t point = -1;
    std::int32_t right = kLeaf;

    bool is_leaf() const { return right == kLeaf; }
    bool has_right() const { return right >= 0; }
};

// The node pool of one tree, root at position 0: one allocation, freed with
// the pool.
struct Tree {
    std::vector<PointIndexNode> nodes;
};

namespace detail {

// An entry of the build's working array: a row and its coordinate on the axis
// of the node being built.
struct Keyed {
    double key;
    std::int32_t row;
};

struct Builder {
    const double* X;
    std::int64_t d;
    std::vector<PointIndexNode>& nodes;

    // Builds the node for the range [first, first + count) at depth `depth` (a
    // non-empty range). The range is partitioned in place around its median on
    // the node's axis: the entry at position count / 2 gets its rank, entries
    // with smaller-or-equal coordinates before it and greater-or-equal ones
    // after it, as sorting the range would leave them (the order among equal
    // coordinates is free).
    void build(Keyed* first, std::int64_t count, std::int64_t depth) {
        const std::size_t self = nodes.size();
        nodes.emplace_back();
        if (count == 1) {
            nodes[self].point = first[0].row;
            return;
        }
        const std::int64_t a = depth % d;
        for (std::int64_t p = 0; p < count; ++p) {
            first[p].key = X[static_cast<std::int64_t>(first[p].row) * d + a];
        }
        const std::int64_t mid = count / 2;
        std::nth_element(first, first + mid, first + count,
                         [](const Keyed& u, const Keyed& v) { return u.key < v.key; });
        nodes[self].point = first[mid].row;
        nodes[self].split = first[mid].key;
        build(first, mid, depth + 1);  // left: positions 0 .. mid-1, never empty
        const std::int64_t right_count = count - mid - 1;
        if (right_count > 0) {
            nodes[self].right = static_cast<std::int32_t>(nodes.size());
            build(first + mid + 1, right_count, depth + 1);
        } else {
            nodes[self].right = PointIndexNode::kNoRight;
        }
    }
};

}  // namespace detail

// Builds the tree over rows 0 .. n-1 of X (n >= 1 rows of d >= 1 finite values).
inline Tree build_tree(const double* X, std::int32_t n, std::int32_t d) {
    Tree tree;
    tree.nodes.reserve(static_cast<std::size_t>(n));
    std::vector<detail::Keyed> rows(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = {0.0, i};
    detail::Builder builder{X, d, tree.nodes};
    builder.build(rows.data(), n, 0);
    return tree;
}

// A candidate neighbour: squared distance and row.
struct Candidate {
    double distance;
    std::int32_t row;
};

// Pair order: smaller distance first, equal distances by smaller row. A NaN
// distance is neither smaller than nor equal to anything.
inline bool pair_less(const Candidate& a, const Candidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.row < b.row);
}

// A binary max-heap of at most k candidates under pair_less (top = largest),
// over caller-provided storage so one buffer serves every query row.
class CandidateHeap {
public:
    explicit CandidateHeap(Candidate* storage) : h_(storage) {}

    std::int64_t size() const { return size_; }
    const Candidate& top() const { return h_[0]; }
    void clear() { size_ = 0; }

    void push(Candidate c) {
        std::int64_t i = size_++;
        while (i > 0) {
            const std::int64_t parent = (i - 1) / 2;
            if (!pair_less(h_[parent], c)) break;
            h_[i] = h_[parent];
            i = parent;
        }
        h_[i] = c;
    }

    // Removes the top and inserts c in one step (the heap keeps its size).
    void replace_top(Candidate c) { sift_down(c, size_); }

    // Removes the top.
    void pop() {
        --size_;
        if (size_ > 0) sift_down(h_[size_], size_);
    }

private:
    void sift_down(Candidate c, std::int64_t n) {
        std::int64_t i = 0;
        for (;;) {
            std::int64_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && pair_less(h_[child], h_[child + 1])) ++child;
            if (!pair_less(c, h_[child])) break;
            h_[i] = h_[child];
            i = child;
        }
        h_[i] = c;
    }

    Candidate* h_;
    std::int64_t size_ = 0;
};

// The k-nearest search of one query point over the tree.
//
// Depth first, pre-order: a node's own point is offered to the heap before its
// subtrees; then with diff = q[axis] - split the near child (left when
// diff <= 0, else right) is searched, and after it the far child unless the
// heap is full and its largest distance is below diff^2, checked once the near
// subtree has been searched. D > 0 fixes the number of features at compile
// time (small d unrolls the distance loop); D = 0 takes d at run time.
template <std::int64_t D>
class Searcher {
public:
    Searcher(const Tree& tree, const double* X, std::int64_t d, std::int64_t k, Candidate* storage)
        : nodes_(tree.nodes.data()), X_(X), d_(d), k_(k), heap_(storage) {}

    // Fills indices[0 .. k) and distances[0 .. k) with the k smallest pairs in
    // ascending pair order.
    void query(const double* q, std::int32_t* indices, double* distances) {
        heap_.clear();
        search(q);
        for (std::int64_t t = k_ - 1; t >= 0; --t) {
            indices[t] = heap_.top().row;
            distances[t] = heap_.top().distance;
            heap_.pop();
        }
    }

    // The node reached by following near children from the root for at most
    // `levels` steps: queries with the same or nearby landing nodes visit
    // largely the same nodes.
    std::int32_t landing(const double* q, int levels) const {
        std::int32_t at = 0;
        std::int64_t axis = 0;
        for (int t = 0; t < levels; ++t) {
            const PointIndexNode& node = nodes_[at];
            if (node.is_leaf()) break;
            const double diff = q[axis] - node.split;
            if (diff <= 0.0 || !node.has_right()) {
                at = at + 1;
            } else {
                at = node.right;
            }
            axis = axis + 1 == dim() ? 0 : axis + 1;
        }
        return at;
    }

private:
    std::int64_t dim() const { return D > 0 ? D : d_; }

    // Squared distance from q to row r: query minus point, squared, added in
    // feature order into one accumulator.
    double distance_to(const double* q, std::int32_t r) const {
        const std::int64_t d = dim();
        const double* x = X_ + static_cast<std::int64_t>(r) * d;
        double s = 0.0;
        for (std::int64_t c = 0; c < d; ++c) {
            const double t = q[c] - x[c];
            s += t * t;
        }
        return s;
    }

    void offer(Candidate c) {
        if (heap_.size() < k_) {
            heap_.push(c);
        } else if (pair_less(c, heap_.top())) {
            heap_.replace_top(c);
        }
    }

    void search(const double* q) {
        q_ = q;
        visit(0, 0);
    }

    void visit(std::int32_t at, std::int64_t axis) {
        const PointIndexNode& node = nodes_[at];
        offer(Candidate{distance_to(q_, node.point), node.point});
        if (node.is_leaf()) return;
        const double diff = q_[axis] - node.split;
        const std::int64_t child_axis = axis + 1 == dim() ? 0 : axis + 1;
        const std::int32_t left = at + 1;
        std::int32_t near = left, far = node.right;
        if (!(diff <= 0.0)) std::swap(near, far);
        if (near >= 0) visit(near, child_axis);
        if (far < 0) return;
        if (heap_.size() < k_ || heap_.top().distance >= diff * diff) visit(far, child_axis);
    }

    const PointIndexNode* nodes_;
    const double* X_;
    std::int64_t d_;
    std::int64_t k_;
    CandidateHeap heap_;
    const double* q_ = nullptr;
};

namespace detail {

template <std::int64_t D>
void query_rows(const Tree& tree, const double* X, std::int64_t d, const double* Q, std::int64_t m,
                std::int64_t k, std::int32_t* indices, double* distances) {
    std::vector<Candidate> storage(static_cast<std::size_t>(k));
    Searcher<D> searcher(tree, X, d, k, storage.data());
    std::vector<std::pair<std::int32_t, std::int32_t>> order(static_cast<std::size_t>(m));
    for (std::int64_t j = 0; j < m; ++j) {
        order[static_cast<std::size_t>(j)] = {searcher.landing(Q + j * d, 12), static_cast<std::int32_t>(j)};
    }
    std::sort(order.begin(), order.end());
    for (const auto& entry : order) {
        const std::int64_t j = entry.second;
        searcher.query(Q + j * d, indices + j * k, distances + j * k);
    }
}

}  // namespace detail

// Answers m query rows (Q, row-major (m, d)) with k neighbours each into the
// (m, k) arrays indices and distances. Serial. Each row's answer depends on
// that row alone, so the rows are taken in an order that keeps the tree and
// the points they touch in cache: sorted by where they land a dozen levels
// down the tree.
inline void query_tree(const Tree& tree, const double* X, std::int64_t d, const double* Q,
                       std::int64_t m, std::int64_t k, std::int32_t* indices, double* distances) {
    switch (d) {
        case 1: return detail::query_rows<1>(tree, X, d, Q, m, k, indices, distances);
        case 2: return detail::query_rows<2>(tree, X, d, Q, m, k, indices, distances);
        case 3: return detail::query_rows<3>(tree, X, d, Q, m, k, indices, distances);
        case 4: return detail::query_rows<4>(tree, X, d, Q, m, k, indices, distances);
        default: return detail::query_rows<0>(tree, X, d, Q, m, k, indices, distances);
    }
}

}  // namespace zx::point_index
