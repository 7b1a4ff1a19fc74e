// The strongly connected components searched on the compact private copy of
// the graph and in place on the caller's arrays give the same labels, and the
// copy refuses arrays that changed after the checks; built and run by
// test_csr_walks.py. Prints "ok" and exits 0 when every check holds.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "urdf_planning/_csr_walks/traversals.hpp"

#include "tests/common/check.hpp"

namespace cw = zx::csr_walks;

struct Graph {
    std::vector<std::int64_t> indptr, indices;
    cw::CsrGraph view() const {
        return {indptr.data(), indices.data(), static_cast<std::int64_t>(indptr.size()) - 1,
                static_cast<std::int64_t>(indices.size())};
    }
};

static Graph random_graph(std::mt19937_64& rng, std::int64_t n, std::int64_t per_row) {
    Graph g;
    g.indptr.push_back(0);
    for (std::int64_t u = 0; u < n; ++u) {
        const std::int64_t degree = static_cast<std::int64_t>(rng() % (2 * per_row + 1));
        for (std::int64_t e = 0; e < degree; ++e) {
            g.indices.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)));
        }
        g.indptr.push_back(static_cast<std::int64_t>(g.indices.size()));
    }
    return g;
}

static std::vector<std::int64_t> compact_labels(const cw::CsrGraph& g, cw::Fault* fault) {
    cw::CompactRows rows(g);
    cw::StronglyConnected<std::int32_t, cw::CompactRows> scc(rows, g.n);
    std::vector<std::int64_t> labels(static_cast<std::size_t>(g.n));
    *fault = rows.copy_from(g);
    if (*fault == cw::Fault::none) *fault = scc.run();
    if (*fault == cw::Fault::none) scc.labels(labels.data());
    return labels;
}

static std::vector<std::int64_t> in_place_labels(const cw::CsrGraph& g) {
    cw::StronglyConnected<std::int64_t, cw::CsrGraph> scc(g, g.n);
    std::vector<std::int64_t> labels(static_cast<std::size_t>(g.n));
    CHECK(scc.run() == cw::Fault::none);
    scc.labels(labels.data());
    return labels;
}

int main() {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 300);
        const Graph graph = random_graph(rng, n, 1 + trial % 4);
        cw::Fault fault;
        const auto compact = compact_labels(graph.view(), &fault);
        CHECK(fault == cw::Fault::none);
        CHECK(compact == in_place_labels(graph.view()));
    }

    // Values that no longer pass the checks: the copy reports them.
    std::mt19937_64 rng2(8);
    Graph graph = random_graph(rng2, 50, 3);
    cw::Fault fault;
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{50}, std::int64_t{1} << 40}) {
        Graph g = graph;
        g.indices[g.indices.size() / 2] = bad;
        compact_labels(g.view(), &fault);
        CHECK(fault == cw::Fault::neighbor);
    }
    for (std::int64_t bad : {std::int64_t{-1}, static_cast<std::int64_t>(graph.indices.size()) + 1,
                             std::int64_t{1} << 33}) {
        Graph g = graph;
        g.indptr[20] = bad;
        compact_labels(g.view(), &fault);
        CHECK(fault == cw::Fault::row_range);
    }
    Graph g = graph;
    g.indptr[20] = g.indptr[22] + 1;  // inside [0, nnz], but above the next row's start
    compact_labels(g.view(), &fault);
    CHECK(fault == cw::Fault::row_range);

    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
