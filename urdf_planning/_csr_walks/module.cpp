// _csr_walks: traversal orders, components, topological order and shortest
// paths of directed graphs in CSR form. Binding layer: conversion, the graph
// and argument checks in order, work storage, lock release, results.
//
// Every function checks the graph with the interpreter lock held, then runs
// single-threaded with the lock released, reading the caller's arrays in
// place. The traversals re-check each index they follow (csr_graph.hpp); a
// value that changed under them is reported with the up-front check's message
// once the lock is held again.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/pyarray.hpp"
#include "common/scratch.hpp"
#include "urdf_planning/_csr_walks/csr_graph.hpp"
#include "urdf_planning/_csr_walks/shortest_paths.hpp"
#include "urdf_planning/_csr_walks/traversals.hpp"

namespace py = pybind11;
using zx::carray;
using zx::new_array;
using zx::ScratchArray;
namespace cw = zx::csr_walks;
using cw::CsrGraph;
using cw::Fault;

namespace {

constexpr const char* kRowMessage = "indptr must be non-decreasing and non-negative";
constexpr const char* kNeighborMessage = "indices contain a node outside the graph";
constexpr const char* kWeightMessage = "weights must be finite and non-negative";

// The graph checks every function runs first, in this order.
CsrGraph validate_csr(const carray<std::int64_t>& indptr, const carray<std::int64_t>& indices) {
    if (indptr.ndim() != 1 || indptr.shape(0) < 1) {
        throw py::value_error("indptr must be a non-empty 1D array");
    }
    if (indices.ndim() != 1) throw py::value_error("indices must be a 1D array");
    const CsrGraph g{indptr.data(), indices.data(), indptr.shape(0) - 1, indices.shape(0)};
    if (!cw::starts_at_zero_ends_at_nnz(g)) {
        throw py::value_error("indptr must start at zero and end at len(indices)");
    }
    if (!cw::non_decreasing_non_negative(g)) throw py::value_error(kRowMessage);
    if (!cw::neighbors_inside(g)) throw py::value_error(kNeighborMessage);
    return g;
}

// The weight checks of both weighted functions, after validate_csr.
void validate_weights(const carray<double>& weights, std::int64_t nnz) {
    if (weights.ndim() != 1 || weights.shape(0) != nnz) {
        throw py::value_error("weights must be a 1D array matching indices");
    }
    const double* w = weights.data();
    bool bad = false;
    for (std::int64_t k = 0; k < nnz; ++k) bad |= !cw::usable_weight(w[k]);
    if (bad) throw py::value_error(kWeightMessage);
}

void require_node(std::int64_t node, std::int64_t n, const char* message) {
    if (node < 0 || node >= n) throw py::value_error(message);
}

// Raises the ValueError of a value that changed during a traversal; called
// with the lock held again.
void raise_fault(Fault fault) {
    switch (fault) {
        case Fault::none: return;
        case Fault::row_range: throw py::value_error(kRowMessage);
        case Fault::neighbor: throw py::value_error(kNeighborMessage);
        case Fault::weight: throw py::value_error(kWeightMessage);
    }
}

// Runs a traversal with the lock released; its fault, if any, is raised once
// the lock is held again.
template <class Traversal>
void run_released(Traversal traversal) {
    Fault fault;
    {
        py::gil_scoped_release release;
        fault = traversal();
    }
    raise_fault(fault);
}

std::size_t count(std::int64_t n) { return static_cast<std::size_t>(n); }

template <class T>
carray<T> copy_to_new_array(const T* values, std::int64_t n) {
    auto result = new_array<T>({static_cast<py::ssize_t>(n)});
    if (n > 0) std::memcpy(result.mutable_data(), values, count(n) * sizeof(T));
    return result;
}

carray<std::int64_t> bfs_order(const carray<std::int64_t>& indptr,
                               const carray<std::int64_t>& indices, std::int64_t start) {
    const CsrGraph g = validate_csr(indptr, indices);
    require_node(start, g.n, "start must be a valid node id");
    ScratchArray<std::int64_t> order(count(g.n));
    std::vector<std::uint8_t> visited(count(g.n));
    std::int64_t reached = 0;
    run_released(
        [&] { return cw::bfs_order_kernel(g, start, visited.data(), order.data(), &reached); });
    return copy_to_new_array(order.data(), reached);
}

carray<std::int64_t> connected_components(const carray<std::int64_t>& indptr,
                                          const carray<std::int64_t>& indices) {
    const CsrGraph g = validate_csr(indptr, indices);
    auto labels = new_array<std::int64_t>({static_cast<py::ssize_t>(g.n)});
    std::int64_t* parent = labels.mutable_data();
    ScratchArray<std::uint8_t> rank(count(g.n));
    run_released([&] { return cw::connected_components_kernel(g, parent, rank.data()); });
    return labels;
}

carray<std::int64_t> topological_order(const carray<std::int64_t>& indptr,
                                       const carray<std::int64_t>& indices) {
    const CsrGraph g = validate_csr(indptr, indices);
    auto order = new_array<std::int64_t>({static_cast<py::ssize_t>(g.n)});
    std::int64_t* out = order.mutable_data();
    ScratchArray<std::int64_t> in_degree(count(g.n));
    ScratchArray<std::int64_t> heap(count(g.n));
    std::int64_t taken = 0;
    run_released(
        [&] { return cw::topological_order_kernel(g, in_degree.data(), heap.data(), out, &taken); });
    if (taken != g.n) throw py::value_error("graph contains a directed cycle");
    return order;
}

py::tuple dijkstra_weighted(const carray<std::int64_t>& indptr,
                            const carray<std::int64_t>& indices, const carray<double>& weights,
                            std::int64_t start, std::int64_t goal) {
    const CsrGraph g = validate_csr(indptr, indices);
    validate_weights(weights, g.nnz);
    require_node(start, g.n, "start must be a valid node id");
    if (goal < -1 || goal >= g.n) throw py::value_error("goal must be -1 or a valid node id");
    ScratchArray<double> dist(count(g.n));
    ScratchArray<std::int64_t> pred(count(g.n));
    cw::DistanceHeap heap(g.n);
    run_released([&] {
        return cw::dijkstra_search(g, weights.data(), start, goal, dist.data(), pred.data(), heap);
    });
    return py::make_tuple(copy_to_new_array(dist.data(), g.n), copy_to_new_array(pred.data(), g.n));
}

carray<double> all_pairs_dijkstra(const carray<std::int64_t>& indptr,
                                  const carray<std::int64_t>& indices,
                                  const carray<double>& weights) {
    const CsrGraph g = validate_csr(indptr, indices);
    validate_weights(weights, g.nnz);
    zx::checked_elements({g.n, g.n});
    const auto n = static_cast<py::ssize_t>(g.n);
    auto result = new_array<double>({n, n});
    double* rows = result.mutable_data();
    cw::DistanceHeap heap(g.n);
    run_released([&] {
        // Each source starts from fresh distances (its result row) and an empty heap.
        for (std::int64_t s = 0; s < g.n; ++s) {
            const Fault f = cw::dijkstra_search(g, weights.data(), s, -1, rows + s * g.n, nullptr, heap);
            if (f != Fault::none) return f;
        }
        return Fault::none;
    });
    return result;
}

carray<std::int64_t> multi_source_bfs_distances(const carray<std::int64_t>& indptr,
                                                const carray<std::int64_t>& indices,
                                                const carray<std::int64_t>& starts) {
    const CsrGraph g = validate_csr(indptr, indices);
    if (starts.ndim() != 1) throw py::value_error("starts must be a 1D array");
    std::vector<std::int64_t> distance(count(g.n), -1);
    ScratchArray<std::int64_t> queue(count(g.n));
    std::int64_t queued = 0;
    for (py::ssize_t i = 0; i < starts.shape(0); ++i) {
        if (!cw::seed_start(starts.data(), i, g.n, distance.data(), queue.data(), &queued)) {
            throw py::value_error("starts contains an invalid node id");
        }
    }
    run_released(
        [&] { return cw::multi_source_bfs_kernel(g, distance.data(), queue.data(), queued); });
    return copy_to_new_array(distance.data(), g.n);
}

// Work storage with the lock held, the search with it released, the labels
// written into the new result once the lock is back. Graphs whose ids fit 32
// bits are searched on a compact private copy, the others in place.
carray<std::int64_t> strongly_connected_components(const carray<std::int64_t>& indptr,
                                                   const carray<std::int64_t>& indices) {
    const CsrGraph g = validate_csr(indptr, indices);
    auto labels_of = [&g](const auto& scc) {
        auto labels = new_array<std::int64_t>({static_cast<py::ssize_t>(g.n)});
        scc.labels(labels.mutable_data());
        return labels;
    };
    if (cw::CompactRows::fits(g)) {
        cw::CompactRows rows(g);
        cw::StronglyConnected<std::int32_t, cw::CompactRows> scc(rows, g.n);
        run_released([&] {
            const Fault f = rows.copy_from(g);
            return f != Fault::none ? f : scc.run();
        });
        return labels_of(scc);
    }
    cw::StronglyConnected<std::int64_t, CsrGraph> scc(g, g.n);
    run_released([&] { return scc.run(); });
    return labels_of(scc);
}

}  // namespace

PYBIND11_MODULE(_csr_walks, m) {
    m.doc() = "Accelerated kernels for CSR graph traversal and analysis.";
    m.def("bfs_order", &bfs_order, py::arg("indptr"), py::arg("indices"), py::arg("start"));
    m.def("connected_components", &connected_components, py::arg("indptr"), py::arg("indices"));
    m.def("topological_order", &topological_order, py::arg("indptr"), py::arg("indices"));
    m.def("dijkstra_weighted", &dijkstra_weighted, py::arg("indptr"), py::arg("indices"),
          py::arg("weights"), py::arg("start"), py::arg("goal"));
    m.def("all_pairs_dijkstra", &all_pairs_dijkstra);
    m.def("multi_source_bfs_distances", &multi_source_bfs_distances, py::arg("indptr"),
          py::arg("indices"), py::arg("starts"));
    m.def("strongly_connected_components", &strongly_connected_components, py::arg("indptr"),
          py::arg("indices"));
}
