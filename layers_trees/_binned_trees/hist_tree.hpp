// Histogram gradient trees over binned features: the builder that grows one
// regression tree from per-row gradients and hessians (the traversal that
// predicts with a tree is in hist_predict.hpp). Knows no Python.
//
// The builder keeps an explicit stack instead of recursing (a tree may be as
// deep as it has rows) and numbers nodes in pre-order: a node, its whole left
// subtree, then its whole right subtree. All nodes work on ranges of one row
// array that each split partitions stably, so every node's rows stay in
// increasing row order and row storage stays two arrays of n_rows ids.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "layers_trees/_binned_trees/bin_codes.hpp"

namespace zx::binned_trees {

// One node as the builder accumulates it: (-1, -1, -1, -1, 0.0) when entered.
struct HistNode {
    std::int32_t feature = -1;
    std::int32_t threshold = -1;
    std::int32_t left = -1;
    std::int32_t right = -1;
    double value = 0.0;
};

struct HistTreeParams {
    std::int32_t min_leaf;
    std::int32_t max_depth;
    double l2;
};

// Per-row inputs of a fit, read in place.
struct Gradients {
    const double* g;
    const double* h;
};

// Node ids are int32: a tree holds at most 2^31 - 1 nodes.
inline constexpr std::size_t kMaxNodes = 2147483647;

// The smallest hessian sum a node divides by; a NaN sum stays NaN.
inline double floored_hessian(double H) { return H < 1e-12 ? 1e-12 : H; }

// A histogram slot: the gradient and hessian sums of the rows in one bin.
struct BinSums {
    double g;
    double h;
};

// The best threshold found so far in a node. Only a strictly greater gain
// replaces it, so ties keep the lowest feature, then the lowest bin, and a
// NaN gain never wins.
struct SplitSearch {
    double G;       // node gradient sum
    double Ha;      // floored node hessian sum
    double parent;  // G * G / (l2 + Ha)
    double min_leaf;
    double l2;
    double best_gain = std::numeric_limits<double>::lowest();
    std::int32_t best_feature = -1;
    std::int32_t best_bin = -1;

    SplitSearch(double G_, double Ha_, const HistTreeParams& p)
        : G(G_), Ha(Ha_), parent(G_ * G_ / (p.l2 + Ha_)), min_leaf(p.min_leaf), l2(p.l2) {}

    // The candidate "bin <= j goes left" with left sums GL, HL.
    void consider(double GL, double HL, std::int32_t feature, std::int64_t j) {
        if (min_leaf > HL || min_leaf > Ha - HL) return;
        const double GR = G - GL;
        const double gain = (GR * GR / (l2 + (Ha - HL)) + GL * GL / (l2 + HL)) - parent;
        if (gain > best_gain) {
            best_gain = gain;
            best_feature = feature;
            best_bin = static_cast<std::int32_t>(j);
        }
    }

    // The cumulative scan over thresholds 0 ... n_bins - 2 of one feature's
    // histogram (the largest bin is never a threshold).
    void scan(const BinSums* hist, std::int64_t n_bins, std::int32_t feature) {
        double GL = 0.0, HL = 0.0;
        for (std::int64_t j = 0; j + 1 < n_bins; ++j) {
            GL += hist[j].g;
            HL += hist[j].h;
            consider(GL, HL, feature, j);
        }
    }
};

template <class Code>
class HistTreeBuilder {
public:
    HistTreeBuilder(const BinCodes<Code>& codes, Gradients grad, const HistTreeParams& params)
        : codes_(codes), grad_(grad), params_(params), nf_(codes.n_features) {
        const std::int64_t stride = codes.max_code + 1;
        // All features of a node are histogrammed in one pass over its rows
        // when one block of histograms at the largest code is small (and not
        // large beside the rows); otherwise one feature at a time, each sized
        // by the node's own largest code.
        if (stride <= kCompactBinLimit && stride * nf_ <= kCompactSlotLimit && stride <= 4 * codes.n_rows + 4096) {
            stride_ = stride;
            block_.assign(static_cast<std::size_t>(stride * nf_), BinSums{0.0, 0.0});
            node_max_.assign(static_cast<std::size_t>(nf_), 0);
        }
    }

    // Grows the tree over all rows; the nodes in pre-order, node 0 the root.
    std::vector<HistNode> build() {
        const std::int64_t n = codes_.n_rows;
        rows_.resize(static_cast<std::size_t>(n));
        for (std::int64_t r = 0; r < n; ++r) rows_[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(r);
        right_.resize(static_cast<std::size_t>(n));

        struct Pending {
            std::int64_t begin, end;
            std::int32_t depth;
            std::int32_t parent;  // -1 for the root
            bool is_right;
        };
        std::vector<Pending> stack;
        stack.push_back({0, n, 0, -1, false});
        while (!stack.empty()) {
            const Pending p = stack.back();
            stack.pop_back();
            if (nodes_.size() >= kMaxNodes) throw std::bad_alloc();
            const auto id = static_cast<std::int32_t>(nodes_.size());
            nodes_.push_back(HistNode{});
            if (p.parent >= 0) {
                HistNode& parent = nodes_[static_cast<std::size_t>(p.parent)];
                (p.is_right ? parent.right : parent.left) = id;
            }
            const std::int64_t count = p.end - p.begin;
            double G = 0.0, H = 0.0;
            SplitFound split{};
            if (p.depth < params_.max_depth && count >= 2 * static_cast<std::int64_t>(params_.min_leaf)) {
                split = search_split(p.begin, p.end, G, H);
            } else {
                node_sums(p.begin, p.end, G, H);
            }
            HistNode& node = nodes_[static_cast<std::size_t>(id)];
            if (split.feature < 0) {
                node.value = (-G) / (floored_hessian(H) + params_.l2);
                continue;
            }
            node.feature = split.feature;
            node.threshold = split.bin;
            const std::int64_t mid = partition(p.begin, p.end, split.feature, split.bin);
            // The right child waits below the left one: the left subtree is
            // numbered first.
            stack.push_back({mid, p.end, p.depth + 1, id, true});
            stack.push_back({p.begin, mid, p.depth + 1, id, false});
        }
        return std::move(nodes_);
    }

private:
    // A single histogram block holds at most this many slots (16 MiB), each
    // feature at most this many bins.
    static constexpr std::int64_t kCompactSlotLimit = std::int64_t{1} << 20;
    static constexpr std::int64_t kCompactBinLimit = std::int64_t{1} << 16;

    struct SplitFound {
        std::int32_t feature = -1;
        std::int32_t bin = -1;
    };

    // G and H over the rows, in row order.
    void node_sums(std::int64_t begin, std::int64_t end, double& G, double& H) const {
        const double* g = grad_.g;
        const double* h = grad_.h;
        double sg = 0.0, sh = 0.0;
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int32_t r = rows_[static_cast<std::size_t>(k)];
            sg += g[r];
            sh += h[r];
        }
        G = sg;
        H = sh;
    }

    SplitFound search_split(std::int64_t begin, std::int64_t end, double& G, double& H) {
        if (stride_ > 0) return search_compact(begin, end, G, H);
        node_sums(begin, end, G, H);
        SplitSearch search(G, floored_hessian(H), params_);
        for (std::int64_t f = 0; f < nf_; ++f) search_feature(begin, end, static_cast<std::int32_t>(f), search);
        return {search.best_feature, search.best_bin};
    }

    // One pass over the node's rows fills every feature's histogram (each
    // bin summed in row order) and the node sums; then each feature's
    // thresholds are scanned and its used slots cleared for the next node.
    SplitFound search_compact(std::int64_t begin, std::int64_t end, double& G, double& H) {
        const double* g = grad_.g;
        const double* h = grad_.h;
        BinSums* block = block_.data();
        Code* mx = node_max_.data();
        std::fill(node_max_.begin(), node_max_.end(), Code{0});
        const std::int64_t nf = nf_;
        const std::int64_t stride = stride_;
        double sg = 0.0, sh = 0.0;
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int32_t r = rows_[static_cast<std::size_t>(k)];
            const double gr = g[r];
            const double hr = h[r];
            sg += gr;
            sh += hr;
            const Code* c = codes_.row(r);
            BinSums* slot = block;
            for (std::int64_t f = 0; f < nf; ++f, slot += stride) {
                BinSums& s = slot[c[f]];
                s.g += gr;
                s.h += hr;
            }
            for (std::int64_t f = 0; f < nf; ++f) mx[f] = std::max(mx[f], c[f]);
        }
        G = sg;
        H = sh;
        SplitSearch search(G, floored_hessian(H), params_);
        for (std::int64_t f = 0; f < nf; ++f) {
            BinSums* hist = block + f * stride;
            const std::int64_t n_bins = static_cast<std::int64_t>(mx[f]) + 1;
            if (n_bins > 1) search.scan(hist, n_bins, static_cast<std::int32_t>(f));
            std::fill(hist, hist + n_bins, BinSums{0.0, 0.0});
        }
        return {search.best_feature, search.best_bin};
    }

    // One feature on its own: the histogram has 1 + the node's largest code
    // slots. When those are many more than the node's rows, only the bins
    // that hold rows are formed (sorted by code, each summed in row order)
    // and the scan visits threshold 0 and those bins: an empty bin adds +0.0
    // to the running sums (which are never -0.0), so its candidate repeats the
    // previous one exactly and could not have replaced it.
    void search_feature(std::int64_t begin, std::int64_t end, std::int32_t f, SplitSearch& search) {
        Code largest = 0;
        for (std::int64_t k = begin; k < end; ++k) {
            largest = std::max(largest, codes_.at(rows_[static_cast<std::size_t>(k)], f));
        }
        const std::int64_t n_bins = static_cast<std::int64_t>(largest) + 1;
        if (n_bins <= 1) return;
        const double* g = grad_.g;
        const double* h = grad_.h;
        const std::int64_t count = end - begin;
        if (n_bins <= 4 * count + 4096) {
            if (dense_.size() < static_cast<std::size_t>(n_bins)) dense_.resize(static_cast<std::size_t>(n_bins));
            std::fill(dense_.begin(), dense_.begin() + n_bins, BinSums{0.0, 0.0});
            for (std::int64_t k = begin; k < end; ++k) {
                const std::int32_t r = rows_[static_cast<std::size_t>(k)];
                BinSums& s = dense_[codes_.at(r, f)];
                s.g += g[r];
                s.h += h[r];
            }
            search.scan(dense_.data(), n_bins, f);
            return;
        }
        keyed_.clear();
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int32_t r = rows_[static_cast<std::size_t>(k)];
            keyed_.push_back({codes_.at(r, f), r});
        }
        // (code, row) pairs are distinct: the sort keeps row order within a code.
        std::sort(keyed_.begin(), keyed_.end(), [](const Keyed& a, const Keyed& b) {
            return a.code != b.code ? a.code < b.code : a.row < b.row;
        });
        double GL = 0.0, HL = 0.0;
        std::size_t i = 0;
        bool zero_seen = false;
        while (i < keyed_.size()) {
            const Code code = keyed_[i].code;
            if (static_cast<std::int64_t>(code) + 1 >= n_bins) break;  // the largest bin
            if (code > 0 && !zero_seen) {
                search.consider(GL, HL, f, 0);  // threshold 0 over an empty bin 0
            }
            zero_seen = true;
            double bg = 0.0, bh = 0.0;
            for (; i < keyed_.size() && keyed_[i].code == code; ++i) {
                bg += g[keyed_[i].row];
                bh += h[keyed_[i].row];
            }
            GL += bg;
            HL += bh;
            search.consider(GL, HL, f, code);
        }
        if (!zero_seen) search.consider(GL, HL, f, 0);
    }

    // Stable partition of the rows in [begin, end): code <= bin first.
    // Returns where the right side starts.
    std::int64_t partition(std::int64_t begin, std::int64_t end, std::int32_t f, std::int32_t bin) {
        std::int32_t* rows = rows_.data();
        std::int32_t* right = right_.data();
        std::int64_t w = begin, nr = 0;
        const auto limit = static_cast<std::int64_t>(bin);
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int32_t r = rows[k];
            if (static_cast<std::int64_t>(codes_.at(r, f)) <= limit) {
                rows[w++] = r;
            } else {
                right[nr++] = r;
            }
        }
        std::memcpy(rows + w, right, static_cast<std::size_t>(nr) * sizeof(std::int32_t));
        return w;
    }

    struct Keyed {
        Code code;
        std::int32_t row;
    };

    const BinCodes<Code>& codes_;
    Gradients grad_;
    HistTreeParams params_;
    std::int64_t nf_;
    std::int64_t stride_ = 0;  // > 0: the compact one-pass histograms
    std::vector<BinSums> block_;
    std::vector<Code> node_max_;
    std::vector<BinSums> dense_;
    std::vector<Keyed> keyed_;
    std::vector<std::int32_t> rows_;
    std::vector<std::int32_t> right_;
    std::vector<HistNode> nodes_;
};

}  // namespace zx::binned_trees
