// k-nearest rows and rows within a radius, through a k-d tree of bounding
// boxes over one point set: the same rows, in the same order, as scanning every
// row, with far fewer distance evaluations when there are few features. Pure C++.
//
// Exactness. Every candidate's distance is the ordered sum of squares that the
// full scan computes. A box is skipped only when its lower bound is strictly
// greater than the current k-th distance; the bound is the ordered sum over
// features of g*g, with g the rounded gap between the query and the box in
// that feature. Rounding is monotone, so for any row y in the box each rounded
// term g*g is at most the rounded (x - y)*(x - y), and so is every partial sum:
// the bound never exceeds a computed distance. Rows at a distance equal to the
// k-th are never skipped, so ties still go to the lower index; rows at a
// distance equal to the radius are never skipped either.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/metrics.hpp"
#include "learning/_cluster_prims/neighbors.hpp"

namespace zx::cluster {

class BoxTree {
public:
    static constexpr std::int64_t kLeafSize = 16;

    // The tree pays off for few features and enough rows.
    static bool worthwhile(std::int64_t n, std::int64_t d) { return d <= 4 && n >= 1024; }

    BoxTree(const double* X, std::int64_t n, std::int64_t d) : X_(X), d_(d) {
        order_.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) order_[static_cast<std::size_t>(i)] = i;
        nodes_.reserve(static_cast<std::size_t>(2 * (n / kLeafSize + 1)));
        build(0, n);
    }

    // The k nearest rows other than `skip` to x, ascending under
    // neighbor_less, into list (k at most the number of other rows).
    void nearest(const double* x, std::int64_t skip, std::int64_t k, std::vector<Candidate>& list,
                 std::vector<std::int64_t>& stack) const {
        list.clear();
        stack.clear();
        stack.push_back(0);
        const auto full = [&] { return static_cast<std::int64_t>(list.size()) == k; };
        while (!stack.empty()) {
            const Node& node = nodes_[static_cast<std::size_t>(stack.back())];
            stack.pop_back();
            if (full() && lower_bound(node, x) > list.back().distance) continue;
            if (node.left < 0) {
                for (std::int64_t p = node.begin; p < node.end; ++p) {
                    const std::int64_t j = order_[static_cast<std::size_t>(p)];
                    if (j == skip) continue;
                    const Candidate c{sqeuclidean(x, X_ + j * d_, d_), j};
                    if (full()) {
                        if (!neighbor_less(c, list.back())) continue;
                        list.pop_back();
                    }
                    auto pos = list.end();
                    while (pos != list.begin() && neighbor_less(c, *(pos - 1))) --pos;
                    list.insert(pos, c);
                }
                continue;
            }
            // The nearer child is searched first (pushed last).
            const Node& left = nodes_[static_cast<std::size_t>(node.left)];
            const Node& right = nodes_[static_cast<std::size_t>(node.right)];
            if (lower_bound(left, x) <= lower_bound(right, x)) {
                stack.push_back(node.right);
                stack.push_back(node.left);
            } else {
                stack.push_back(node.left);
                stack.push_back(node.right);
            }
        }
    }

    // visit(j, s) for every row j whose distance s to x is at most r2, in no
    // particular order. A box is skipped only when its lower bound exceeds r2,
    // so no row within r2 is missed.
    template <class Visit>
    void within(const double* x, double r2, std::vector<std::int64_t>& stack, Visit&& visit) const {
        stack.clear();
        stack.push_back(0);
        while (!stack.empty()) {
            const Node& node = nodes_[static_cast<std::size_t>(stack.back())];
            stack.pop_back();
            if (lower_bound(node, x) > r2) continue;
            if (node.left < 0) {
                for (std::int64_t p = node.begin; p < node.end; ++p) {
                    const std::int64_t j = order_[static_cast<std::size_t>(p)];
                    const double s = sqeuclidean(x, X_ + j * d_, d_);
                    if (s <= r2) visit(j, s);
                }
                continue;
            }
            stack.push_back(node.right);
            stack.push_back(node.left);
        }
    }

private:
    struct Node {
        std::int64_t begin, end;   // range of order_
        std::int64_t left, right;  // children; left < 0 for a leaf
        std::int64_t box;          // offset of lo[d], hi[d] in boxes_
    };

    double lower_bound(const Node& node, const double* x) const {
        const double* lo = boxes_.data() + node.box;
        const double* hi = lo + d_;
        double s = 0.0;
        for (std::int64_t f = 0; f < d_; ++f) {
            double g = 0.0;
            if (x[f] < lo[f]) {
                g = lo[f] - x[f];
            } else if (x[f] > hi[f]) {
                g = x[f] - hi[f];
            }
            s += g * g;
        }
        return s;
    }

    std::int64_t build(std::int64_t begin, std::int64_t end) {
        const std::int64_t id = static_cast<std::int64_t>(nodes_.size());
        const std::int64_t box = static_cast<std::int64_t>(boxes_.size());
        boxes_.resize(boxes_.size() + static_cast<std::size_t>(2 * d_));
        double* lo = boxes_.data() + box;
        double* hi = lo + d_;
        for (std::int64_t f = 0; f < d_; ++f) {
            lo[f] = X_[order_[static_cast<std::size_t>(begin)] * d_ + f];
            hi[f] = lo[f];
        }
        for (std::int64_t p = begin; p < end; ++p) {
            const double* y = X_ + order_[static_cast<std::size_t>(p)] * d_;
            for (std::int64_t f = 0; f < d_; ++f) {
                lo[f] = std::min(lo[f], y[f]);
                hi[f] = std::max(hi[f], y[f]);
            }
        }
        nodes_.push_back(Node{begin, end, -1, -1, box});
        if (end - begin <= kLeafSize) return id;
        std::int64_t axis = 0;
        for (std::int64_t f = 1; f < d_; ++f) {
            if (hi[f] - lo[f] > hi[axis] - lo[axis]) axis = f;
        }
        const std::int64_t mid = begin + (end - begin) / 2;
        std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end,
                         [&](std::int64_t a, std::int64_t b) {
                             return X_[a * d_ + axis] < X_[b * d_ + axis];
                         });
        const std::int64_t left = build(begin, mid);
        const std::int64_t right = build(mid, end);
        nodes_[static_cast<std::size_t>(id)].left = left;
        nodes_[static_cast<std::size_t>(id)].right = right;
        return id;
    }

    const double* X_;
    std::int64_t d_;
    std::vector<std::int64_t> order_;
    std::vector<Node> nodes_;
    std::vector<double> boxes_;
};

}  // namespace zx::cluster
