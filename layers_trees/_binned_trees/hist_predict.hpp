// Prediction with a histogram tree given as its node arrays: the value of the
// leaf each row of a bin-code matrix reaches. Knows no Python.
//
// A row's walk is a chain of dependent loads (the node, then the row's code
// in the node's feature, then the child), so rows are walked in blocks, one
// step of every row of a block per round, and the independent walks overlap.
// Plain C++ walks eight rows together. On a processor with the 512-bit vector
// unit sixteen rows share each vector and four vectors make a block; the tree
// is first renumbered breadth-first, so that in the first rounds every row
// sits at one of the first 32, 64 or 128 nodes and each node field is looked
// up in registers; later rounds gather the fields from the node records.
//
// Every path gives each row the leaf that the step rule gives it (right when
// the code is above the threshold, else left) and fails when a row takes more
// steps than the limit (a call's n_nodes). Every node id and feature followed
// comes from nodes checked by the caller; the codes are only compared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZX_HIST_PREDICT_AVX512 1
#endif

namespace zx::binned_trees {

// A node as the traversal reads it, one 16-byte record (a leaf has feature
// -1 and children -1).
struct PackedNode {
    std::int32_t feature;
    std::int32_t threshold;
    std::int32_t left;
    std::int32_t right;
};

namespace detail {

// The child a row at internal node `node` moves to: right when its code is
// above the threshold (left and right are adjacent, so no branch).
inline std::int32_t child_of(const PackedNode& node, std::int32_t code) {
    return (&node.left)[code > node.threshold ? 1 : 0];
}

// One row at a time; false when a row takes more than `limit` steps.
inline bool predict_each(const std::int32_t* X, std::int64_t n_rows, std::int64_t n_features,
                         const PackedNode* nodes, const double* value, std::int64_t limit, double* result) {
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const std::int32_t* row = X + i * n_features;
        std::int64_t u = 0, steps = 0;
        while (nodes[u].feature >= 0) {
            if (++steps > limit) return false;
            u = child_of(nodes[u], row[nodes[u].feature]);
        }
        result[i] = value[u];
    }
    return true;
}

}  // namespace detail

// result[i] = value of the leaf row i reaches, in plain C++: rows in blocks
// of eight, one step of every row of a block per round; a row at a leaf stays
// there. `nodes` is any tree whose features and children were checked
// against n_features and its node count. Returns false when a row takes more
// than `limit` steps (it runs around a cycle).
inline bool predict_rows_interleaved(const std::int32_t* X, std::int64_t n_rows, std::int64_t n_features,
                                     const PackedNode* nodes, const double* value, std::int64_t limit,
                                     double* result) {
    constexpr std::int64_t kBlock = 8;
    const std::int64_t full = nodes[0].feature < 0 ? 0 : n_rows - n_rows % kBlock;
    for (std::int64_t i0 = 0; i0 < full; i0 += kBlock) {
        const std::int32_t* X0 = X + i0 * n_features;
        std::int32_t u[kBlock] = {};
        // Round k moves every row still at an internal node by its k-th
        // step: a row that takes more than `limit` steps makes a round
        // beyond `limit`. (The root is internal, so column 0 exists.)
        for (std::int64_t round = 1;; ++round) {
            bool moved = false;
            for (std::int64_t b = 0; b < kBlock; ++b) {
                const PackedNode& node = nodes[u[b]];
                const bool internal = node.feature >= 0;
                const std::int32_t code = X0[b * n_features + (internal ? node.feature : 0)];
                const std::int32_t child = detail::child_of(node, code);
                u[b] = internal ? child : u[b];
                moved = moved || internal;
            }
            if (!moved) break;
            if (round > limit) return false;
        }
        for (std::int64_t b = 0; b < kBlock; ++b) result[i0 + b] = value[u[b]];
    }
    return detail::predict_each(X + full * n_features, n_rows - full, n_features, nodes, value, limit,
                                result + full);
}

// The nodes that node 0 reaches, renumbered in breadth-first order from it
// (children renumbered alike), with their values. A row that has taken k
// steps sits at a node at most k edges from the root, and at most
// 2^(k+1) - 1 nodes are that close, so its id is below 2^(k+1) - 1.
struct BreadthFirstTree {
    std::vector<PackedNode> nodes;
    std::vector<double> value;
};

// `nodes` checked as for predict_rows_interleaved, n_nodes of them.
inline BreadthFirstTree breadth_first_tree(const PackedNode* nodes, const double* value, std::int64_t n_nodes) {
    std::vector<std::int32_t> new_id(static_cast<std::size_t>(n_nodes), -1);
    std::vector<std::int32_t> order{0};
    new_id[0] = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const PackedNode& node = nodes[order[k]];
        if (node.feature < 0) continue;
        for (const std::int32_t child : {node.left, node.right}) {
            if (new_id[static_cast<std::size_t>(child)] < 0) {
                new_id[static_cast<std::size_t>(child)] = static_cast<std::int32_t>(order.size());
                order.push_back(child);
            }
        }
    }
    BreadthFirstTree tree;
    tree.nodes.resize(order.size());
    tree.value.resize(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        PackedNode node = nodes[order[k]];
        if (node.feature >= 0) {
            node.left = new_id[static_cast<std::size_t>(node.left)];
            node.right = new_id[static_cast<std::size_t>(node.right)];
        }
        tree.nodes[k] = node;
        tree.value[k] = value[order[k]];
    }
    return tree;
}

#if defined(ZX_HIST_PREDICT_AVX512)

namespace predict_detail {

inline constexpr int kLanes = 16;
inline constexpr int kVectors = 4;
inline constexpr std::int64_t kBlockRows = kLanes * kVectors;
// Node fields held for register look-ups: the first 128 nodes.
inline constexpr int kTableNodes = 128;

// The 32-bit gather offsets stay in range: row offsets up to 15 * n_features
// plus a feature, node field offsets up to 4 * id + 3.
inline constexpr std::int64_t kMaxVectorFeatures = std::int64_t{1} << 27;
inline constexpr std::int64_t kMaxVectorNodes = std::int64_t{1} << 29;

// The fields of the first kTableNodes nodes, one array each (entries past
// the tree are never looked up).
struct NodeTables {
    alignas(64) std::int32_t feature[kTableNodes];
    alignas(64) std::int32_t threshold[kTableNodes];
    alignas(64) std::int32_t left[kTableNodes];
    alignas(64) std::int32_t right[kTableNodes];
};

inline void fill_tables(const BreadthFirstTree& tree, NodeTables& tables) {
    const std::size_t n = std::min<std::size_t>(tree.nodes.size(), kTableNodes);
    for (std::size_t k = 0; k < static_cast<std::size_t>(kTableNodes); ++k) {
        const PackedNode node = k < n ? tree.nodes[k] : PackedNode{-1, -1, -1, -1};
        tables.feature[k] = node.feature;
        tables.threshold[k] = node.threshold;
        tables.left[k] = node.left;
        tables.right[k] = node.right;
    }
}

// The last round in which every row sits at one of the first `entries`
// nodes: before round k a row has taken k - 1 steps, so its id is below
// min(m, 2^k - 1) (m nodes in the tree); every round when m <= entries.
inline std::int64_t last_round_within(std::int64_t entries, std::int64_t m) {
    if (m <= entries) return INT64_MAX;
    std::int64_t k = 1;
    while ((std::int64_t{2} << k) - 1 <= entries) ++k;
    return k;
}

// Entry u of a table of 32 * K fields in every lane (u below 32 * K): one
// two-register permute per 32 entries, merged on the id's bits 5 and 6.
template <int K>
[[gnu::target("avx512f")]] inline __m512i look_up(const std::int32_t* table, __m512i u) {
    if constexpr (K == 1) {
        return _mm512_permutex2var_epi32(_mm512_load_si512(table), u, _mm512_load_si512(table + 16));
    } else {
        const __mmask16 upper = _mm512_test_epi32_mask(u, _mm512_set1_epi32(16 * K));
        return _mm512_mask_blend_epi32(upper, look_up<K / 2>(table, u), look_up<K / 2>(table + 16 * K, u));
    }
}

enum class Round { stepped, done, cycle };

// The walks of one block: the node of each row, sixteen rows per vector, and
// the first row of each vector's rows.
struct BlockWalk {
    __m512i u[kVectors];
    const std::int32_t* rows[kVectors];
    __m512i row_offsets;  // lane * n_features
    std::int64_t limit;
};

// One round given each row's feature: done when no row is at an internal
// node, cycle when one is and this round would be its step beyond the
// limit; otherwise the rows at internal nodes read their codes.
[[gnu::target("avx512f")]] inline Round start_round(const __m512i* feature, __mmask16* internal, std::int64_t round,
                                                    std::int64_t limit) {
    __mmask16 any = 0;
    for (int g = 0; g < kVectors; ++g) {
        internal[g] = _mm512_cmpge_epi32_mask(feature[g], _mm512_setzero_si512());
        any = static_cast<__mmask16>(any | internal[g]);
    }
    if (any == 0) return Round::done;
    return round > limit ? Round::cycle : Round::stepped;
}

// The code of each row at an internal node in that node's feature, and
// whether it is above the node's threshold (rows at leaves read nothing).
[[gnu::target("avx512f")]] inline __mmask16 goes_right(const BlockWalk& w, int g, __m512i feature, __mmask16 internal,
                                                       __m512i threshold) {
    const __m512i code = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), internal,
                                                     _mm512_add_epi32(w.row_offsets, feature), w.rows[g], 4);
    return _mm512_mask_cmpgt_epi32_mask(internal, code, threshold);
}

// Round `round` while every row's id is below 32 * K: fields from the tables.
template <int K>
[[gnu::target("avx512f")]] inline Round table_round(BlockWalk& w, const NodeTables& t, std::int64_t round) {
    __m512i feature[kVectors];
    __mmask16 internal[kVectors];
    for (int g = 0; g < kVectors; ++g) feature[g] = look_up<K>(t.feature, w.u[g]);
    const Round r = start_round(feature, internal, round, w.limit);
    if (r != Round::stepped) return r;
    for (int g = 0; g < kVectors; ++g) {
        const __mmask16 right = goes_right(w, g, feature[g], internal[g], look_up<K>(t.threshold, w.u[g]));
        const __m512i child = _mm512_mask_blend_epi32(right, look_up<K>(t.left, w.u[g]), look_up<K>(t.right, w.u[g]));
        w.u[g] = _mm512_mask_mov_epi32(w.u[g], internal[g], child);
    }
    return Round::stepped;
}

// Any later round: fields gathered from the node records, whose 32-bit
// words 4u ... 4u + 3 are node u's feature, threshold, left and right. The
// feature and threshold come as one 64-bit word (eight lanes per gather).
[[gnu::target("avx512f")]] inline Round gather_round(BlockWalk& w, const std::int32_t* fields, std::int64_t round) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    __m512i feature[kVectors], threshold[kVectors];
    __mmask16 internal[kVectors];
    for (int g = 0; g < kVectors; ++g) {
        const __m512i pair = _mm512_add_epi32(w.u[g], w.u[g]);  // 64-bit word 2u
        const __m512i lo = _mm512_mask_i32gather_epi64(zero, 0xFF, _mm512_maskz_extracti64x4_epi64(0xF, pair, 0),
                                                       fields, 8);
        const __m512i hi = _mm512_mask_i32gather_epi64(zero, 0xFF, _mm512_maskz_extracti64x4_epi64(0xF, pair, 1),
                                                       fields, 8);
        feature[g] = _mm512_permutex2var_epi32(lo, evens, hi);
        threshold[g] = _mm512_permutex2var_epi32(lo, odds, hi);
    }
    const Round r = start_round(feature, internal, round, w.limit);
    if (r != Round::stepped) return r;
    for (int g = 0; g < kVectors; ++g) {
        const __mmask16 right = goes_right(w, g, feature[g], internal[g], threshold[g]);
        // left is word 4u + 2, right the word after it
        const __m512i left = _mm512_add_epi32(_mm512_maskz_slli_epi32(0xFFFF, w.u[g], 2), _mm512_set1_epi32(2));
        const __m512i side = _mm512_mask_add_epi32(left, right, left, _mm512_set1_epi32(1));
        w.u[g] = _mm512_mask_i32gather_epi32(w.u[g], internal[g], side, fields, 4);
    }
    return Round::stepped;
}

// Whole blocks of kBlockRows rows; false on a row beyond the limit.
[[gnu::target("avx512f")]] inline bool predict_blocks_avx512(const std::int32_t* X, std::int64_t n_blocks,
                                                             std::int64_t n_features, const BreadthFirstTree& tree,
                                                             std::int64_t limit, double* result) {
    NodeTables tables;
    fill_tables(tree, tables);
    const auto m = static_cast<std::int64_t>(tree.nodes.size());
    const std::int64_t last32 = last_round_within(32, m);
    const std::int64_t last64 = last_round_within(64, m);
    const std::int64_t last128 = last_round_within(128, m);
    const std::int32_t* fields = &tree.nodes[0].feature;
    BlockWalk w;
    w.row_offsets = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm512_set1_epi32(static_cast<std::int32_t>(n_features)));
    w.limit = limit;
    for (std::int64_t blk = 0; blk < n_blocks; ++blk) {
        for (int g = 0; g < kVectors; ++g) {
            w.u[g] = _mm512_setzero_si512();
            w.rows[g] = X + (blk * kBlockRows + g * kLanes) * n_features;
        }
        std::int64_t round = 1;
        Round r = Round::stepped;
        for (; r == Round::stepped && round <= last32; ++round) r = table_round<1>(w, tables, round);
        for (; r == Round::stepped && round <= last64; ++round) r = table_round<2>(w, tables, round);
        for (; r == Round::stepped && round <= last128; ++round) r = table_round<4>(w, tables, round);
        for (; r == Round::stepped; ++round) r = gather_round(w, fields, round);
        if (r == Round::cycle) return false;
        double* out = result + blk * kBlockRows;
        for (int g = 0; g < kVectors; ++g) {
            alignas(64) std::int32_t leaf[kLanes];
            _mm512_store_si512(leaf, w.u[g]);
            for (int b = 0; b < kLanes; ++b) out[g * kLanes + b] = tree.value[static_cast<std::size_t>(leaf[b])];
        }
    }
    return true;
}

}  // namespace predict_detail

// predict_rows_interleaved on the 512-bit vector unit, for a tree renumbered
// by breadth_first_tree (at most kMaxVectorNodes nodes, n_features at most
// kMaxVectorFeatures): whole blocks of 64 rows there, the remaining rows in
// plain C++. The caller checks that the processor has the unit.
[[gnu::target("avx512f")]] inline bool predict_rows_avx512(const std::int32_t* X, std::int64_t n_rows,
                                                           std::int64_t n_features, const BreadthFirstTree& tree,
                                                           std::int64_t limit, double* result) {
    using predict_detail::kBlockRows;
    const std::int64_t n_blocks = n_rows / kBlockRows;
    if (!predict_detail::predict_blocks_avx512(X, n_blocks, n_features, tree, limit, result)) return false;
    const std::int64_t done = n_blocks * kBlockRows;
    return predict_rows_interleaved(X + done * n_features, n_rows - done, n_features, tree.nodes.data(),
                                    tree.value.data(), limit, result + done);
}

#endif  // ZX_HIST_PREDICT_AVX512

// result[i] = value of the leaf row i reaches, for the n_nodes `nodes` whose
// features and children were checked against n_features and n_nodes. Returns
// false when a row takes more than n_nodes steps (it runs around a cycle).
inline bool predict_rows(const std::int32_t* X, std::int64_t n_rows, std::int64_t n_features,
                         const PackedNode* nodes, const double* value, std::int64_t n_nodes, double* result) {
    // A one-leaf tree (the only tree over zero features) reads no code.
    if (nodes[0].feature < 0) {
        std::fill(result, result + n_rows, value[0]);
        return true;
    }
#if defined(ZX_HIST_PREDICT_AVX512)
    if (n_rows >= predict_detail::kBlockRows && n_features <= predict_detail::kMaxVectorFeatures &&
        n_nodes <= predict_detail::kMaxVectorNodes && __builtin_cpu_supports("avx512f")) {
        return predict_rows_avx512(X, n_rows, n_features, breadth_first_tree(nodes, value, n_nodes), n_nodes,
                                   result);
    }
#endif
    return predict_rows_interleaved(X, n_rows, n_features, nodes, value, n_nodes, result);
}

}  // namespace zx::binned_trees
