// Checks the traversals of _binned_trees' prediction below the module, where
// a module call cannot choose them: the plain interleaved walk, the 512-bit
// block walk over the breadth-first renumbered tree (when the processor has
// the unit) and the dispatch, against a plain one-row-at-a-time walk of the
// node arrays with the same step limit. Trees of every size around the
// register tables (32, 64, 128 nodes), chains deeper than the tables, nodes in
// any order, shared children, unreachable nodes, cycles that only some rows
// enter, and step limits from 0 up past the deepest row; row counts around
// the block sizes. Results must match bit for bit, and a row beyond the limit
// must fail the call on every path. Built and run by
// test_binned_trees_predict.py; prints "ok" and exits 0 when every check holds.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "layers_trees/_binned_trees/hist_predict.hpp"

#include "tests/common/check.hpp"

namespace bt = zx::binned_trees;
using i32 = std::int32_t;
using i64 = std::int64_t;

struct Tree {
    std::vector<bt::PackedNode> nodes;
    std::vector<double> value;
};

// The step rule on the node arrays, one row at a time: false when a row takes
// more than `limit` steps.
static bool reference(const std::vector<i32>& X, i64 n_rows, i64 nf, const Tree& t, i64 limit,
                      std::vector<double>& out) {
    out.assign(static_cast<std::size_t>(n_rows), 0.0);
    for (i64 i = 0; i < n_rows; ++i) {
        i64 u = 0, steps = 0;
        while (t.nodes[u].feature >= 0) {
            if (++steps > limit) return false;
            const bt::PackedNode& node = t.nodes[u];
            u = X[i * nf + node.feature] > node.threshold ? node.right : node.left;
        }
        out[i] = t.value[u];
    }
    return true;
}

static bool same_bits(const std::vector<double>& a, const std::vector<double>& b, i64 n) {
    return n == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n) * sizeof(double)) == 0;
}

// Every traversal agrees with the reference: the same failure, else the same
// bits in every row.
static void agree(const std::vector<i32>& X, i64 n_rows, i64 nf, const Tree& t, i64 limit, const char* what) {
    std::vector<double> expected;
    const bool ok = reference(X, n_rows, nf, t, limit, expected);
    const auto n_nodes = static_cast<i64>(t.nodes.size());
    auto compare = [&](const char* path, bool got_ok, const std::vector<double>& got) {
        const bool same = got_ok == ok && (!ok || same_bits(got, expected, n_rows));
        if (!same) {
            std::printf("%s: %s, %lld rows, %lld features, %lld nodes, limit %lld: %s\n", what, path,
                        static_cast<long long>(n_rows), static_cast<long long>(nf),
                        static_cast<long long>(n_nodes), static_cast<long long>(limit),
                        got_ok == ok ? "values differ" : "failure differs");
        }
        CHECK(same);
    };
    std::vector<double> got(static_cast<std::size_t>(n_rows) + 1, -7.0);
    compare("interleaved",
            bt::predict_rows_interleaved(X.data(), n_rows, nf, t.nodes.data(), t.value.data(), limit, got.data()),
            got);
#if defined(ZX_HIST_PREDICT_AVX512)
    if (__builtin_cpu_supports("avx512f") && t.nodes[0].feature >= 0) {
        std::fill(got.begin(), got.end(), -7.0);
        const bt::BreadthFirstTree bf = bt::breadth_first_tree(t.nodes.data(), t.value.data(), n_nodes);
        compare("512-bit", bt::predict_rows_avx512(X.data(), n_rows, nf, bf, limit, got.data()), got);
    }
#endif
    if (limit == n_nodes) {
        std::fill(got.begin(), got.end(), -7.0);
        compare("dispatch", bt::predict_rows(X.data(), n_rows, nf, t.nodes.data(), t.value.data(), n_nodes, got.data()),
                got);
    }
}

// Codes around the thresholds the trees use, with the int32 extremes.
static std::vector<i32> codes(std::mt19937_64& rng, i64 n_rows, i64 nf) {
    std::vector<i32> X(static_cast<std::size_t>(n_rows * nf));
    std::uniform_int_distribution<i32> small(-3, 12), pick(0, 40);
    for (i32& c : X) {
        const i32 p = pick(rng);
        c = p == 0 ? INT_MIN : p == 1 ? INT_MAX : small(rng);
    }
    return X;
}

// A random binary tree with n_internal internal nodes, grown by splitting a
// random leaf (`deep`: one of the two newest leaves, for long paths); node ids
// shuffled (the root stays node 0) when `shuffle`.
static Tree random_tree(std::mt19937_64& rng, i64 nf, i64 n_internal, bool deep, bool shuffle) {
    Tree t;
    t.nodes.push_back({-1, -1, -1, -1});
    std::vector<i32> leaves{0};
    std::uniform_int_distribution<i32> feature(0, static_cast<i32>(nf) - 1), threshold(-3, 12), extreme(0, 20);
    for (i64 k = 0; k < n_internal; ++k) {
        const std::size_t at = deep ? leaves.size() - 1 - rng() % std::min<std::size_t>(2, leaves.size())
                                    : rng() % leaves.size();
        const i32 u = leaves[at];
        leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(at));
        const i32 e = extreme(rng);
        const auto n = static_cast<i32>(t.nodes.size());
        t.nodes[u] = {feature(rng), e == 0 ? INT_MIN : e == 1 ? INT_MAX : threshold(rng), n, n + 1};
        t.nodes.push_back({-1, -1, -1, -1});
        t.nodes.push_back({-1, -1, -1, -1});
        leaves.push_back(n);
        leaves.push_back(n + 1);
    }
    std::normal_distribution<double> normal;
    for (std::size_t k = 0; k < t.nodes.size(); ++k) t.value.push_back(normal(rng));
    if (shuffle && t.nodes.size() > 2) {
        std::vector<i32> perm(t.nodes.size());  // new id -> old id
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin() + 1, perm.end(), rng);
        std::vector<i32> new_id(perm.size());
        for (std::size_t k = 0; k < perm.size(); ++k) new_id[perm[k]] = static_cast<i32>(k);
        Tree s;
        for (const i32 old : perm) {
            bt::PackedNode node = t.nodes[old];
            if (node.feature >= 0) node = {node.feature, node.threshold, new_id[node.left], new_id[node.right]};
            s.nodes.push_back(node);
            s.value.push_back(t.value[old]);
        }
        t = s;
    }
    return t;
}

static i64 deepest(const Tree& t) {
    std::vector<i64> depth(t.nodes.size(), 0);
    i64 most = 0;
    std::vector<i32> stack{0};
    while (!stack.empty()) {
        const i32 u = stack.back();
        stack.pop_back();
        most = std::max(most, depth[u]);
        if (t.nodes[u].feature < 0) continue;
        for (const i32 c : {t.nodes[u].left, t.nodes[u].right}) {
            depth[c] = depth[u] + 1;
            stack.push_back(c);
        }
    }
    return most;
}

static const i64 kRowCounts[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 1031};

// Trees from a single leaf to past the 128-node tables, balanced and deep,
// in pre-order and shuffled: every row count, the checked limit and limits
// below the deepest path.
static void trees_agree(std::mt19937_64& rng) {
    for (const i64 n_internal : {0, 1, 2, 5, 15, 16, 31, 32, 33, 63, 64, 65, 100, 200, 700}) {
        for (const bool deep : {false, true}) {
            for (const bool shuffle : {false, true}) {
                const i64 nf = 1 + static_cast<i64>(rng() % 5);
                const Tree t = random_tree(rng, nf, n_internal, deep, shuffle);
                const auto n_nodes = static_cast<i64>(t.nodes.size());
                for (const i64 n_rows : kRowCounts) {
                    agree(codes(rng, n_rows, nf), n_rows, nf, t, n_nodes, "tree");
                }
                const i64 d = deepest(t);
                const std::vector<i32> X = codes(rng, 300, nf);
                for (i64 limit = std::max<i64>(0, d - 9); limit <= d + 1; ++limit) {
                    for (const i64 n_rows : {5, 300}) agree(X, n_rows, nf, t, limit, "limit");
                }
            }
        }
    }
}

// A chain as the fit grows it: internal node 2k tests column k % 2 against
// threshold k, its left child is leaf 2k + 1 and its right child the next
// internal node (the last one's a final leaf). A row whose codes are c goes
// left at node 2·max(c, 0) or runs to the final leaf, so the rows stop at
// every depth, deeper than every table and up to the checked limit.
static void chains_agree(std::mt19937_64& rng) {
    for (const i64 length : {20, 100, 126, 127, 128, 300}) {
        const i64 nf = 2, n_rows = 200;
        Tree t;
        for (i64 k = 0; k < length; ++k) {
            const auto id = static_cast<i32>(2 * k);
            t.nodes.push_back({static_cast<i32>(k % nf), static_cast<i32>(k), id + 1, id + 2});
            t.nodes.push_back({-1, -1, -1, -1});
        }
        t.nodes.push_back({-1, -1, -1, -1});
        for (std::size_t k = 0; k < t.nodes.size(); ++k) t.value.push_back(static_cast<double>(k) + 0.25);
        std::vector<i32> X(static_cast<std::size_t>(n_rows * nf));
        std::uniform_int_distribution<i32> code(-1, static_cast<i32>(length) + 1);
        for (i64 i = 0; i < n_rows; ++i) X[i * nf] = X[i * nf + 1] = code(rng);
        const auto n_nodes = static_cast<i64>(t.nodes.size());
        agree(X, n_rows, nf, t, n_nodes, "chain");
        for (const i64 limit : {length - 1, length, length + 1}) agree(X, n_rows, nf, t, limit, "chain limit");
    }
}

// Arbitrary graphs over checked ids: children anywhere (shared, back to the
// root, to themselves), nodes no path reaches. Rows that enter a cycle fail
// the call wherever they sit; other graphs give the same bits.
static void graphs_agree(std::mt19937_64& rng) {
    for (int trial = 0; trial < 300; ++trial) {
        const i64 nf = 1 + static_cast<i64>(rng() % 4);
        const i64 n_nodes = 1 + static_cast<i64>(rng() % (trial % 3 == 0 ? 400 : 60));
        Tree t;
        std::uniform_int_distribution<i32> id(0, static_cast<i32>(n_nodes) - 1), threshold(-3, 12);
        // most nodes point forward, so that many graphs have no cycle a row enters
        const bool forward = trial % 2 == 0;
        for (i64 k = 0; k < n_nodes; ++k) {
            const bool leaf = rng() % 3 == 0 || (forward && k == n_nodes - 1);
            if (leaf) {
                t.nodes.push_back({-1, -1, -1, -1});
                continue;
            }
            auto child = [&] {
                return forward ? static_cast<i32>(k + 1 + static_cast<i64>(rng() % (n_nodes - k - 1))) : id(rng);
            };
            t.nodes.push_back({static_cast<i32>(rng() % nf), threshold(rng), child(), child()});
        }
        std::normal_distribution<double> normal;
        for (i64 k = 0; k < n_nodes; ++k) t.value.push_back(normal(rng));
        for (const i64 n_rows : {i64{1}, i64{9}, i64{64}, i64{65}, i64{200}}) {
            agree(codes(rng, n_rows, nf), n_rows, nf, t, n_nodes, "graph");
        }
    }
}

// A stump whose right child loops back to the root: only rows with a code
// above 5 enter the loop. One such row anywhere fails the call; without one,
// every row gets its leaf.
static void one_looping_row_fails(std::mt19937_64& rng) {
    Tree t;
    t.nodes = {{0, 5, 1, 2}, {-1, -1, -1, -1}, {1, 100, 0, 0}};
    t.value = {0.0, 1.5, 0.0};
    for (const i64 n_rows : {1, 63, 64, 65, 130, 1000}) {
        std::vector<i32> X(static_cast<std::size_t>(n_rows * 2), 0);
        agree(X, n_rows, 2, t, 3, "no looping row");
        for (const i64 at : {i64{0}, n_rows / 2, n_rows - 1}) {
            std::vector<i32> Y = X;
            Y[at * 2] = 6 + static_cast<i32>(rng() % 3);
            agree(Y, n_rows, 2, t, 3, "one looping row");
        }
    }
}

// Rows far apart in memory: many features, the tree testing the last ones.
static void wide_rows_agree(std::mt19937_64& rng) {
    const i64 nf = 700;
    Tree t = random_tree(rng, 4, 40, false, true);
    for (bt::PackedNode& node : t.nodes) {
        if (node.feature >= 0) node.feature += static_cast<i32>(nf - 4);
    }
    agree(codes(rng, 150, nf), 150, nf, t, static_cast<i64>(t.nodes.size()), "wide rows");
}

// A single leaf reads no code: rows without columns.
static void leaf_without_columns() {
    Tree t;
    t.nodes = {{-1, -1, -1, -1}};
    t.value = {2.5};
    for (const i64 n_rows : kRowCounts) agree(std::vector<i32>{}, n_rows, 0, t, 1, "leaf without columns");
}

int main() {
    std::mt19937_64 rng(11);
    leaf_without_columns();
    trees_agree(rng);
    chains_agree(rng);
    graphs_agree(rng);
    one_looping_row_fails(rng);
    wide_rows_agree(rng);
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
