// _cluster_prims: learning kernels (neighbour affinities and graphs, DBSCAN,
// mean shift, Markov passes, CSR propagation, k-means and Gaussian-mixture
// steps). Binding layer: conversion, checks in order, allocation, lock release.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "learning/_cluster_prims/affinity.hpp"
#include "learning/_cluster_prims/checks.hpp"
#include "learning/_cluster_prims/graphs.hpp"

namespace py = pybind11;
using zx::carray;
using zx::new_array;
namespace cl = zx::cluster;

namespace {

// The CSR triple of per-row lists: indptr, indices and one value per edge.
template <class Entry, class Index, class Value>
py::tuple lists_to_csr(const cl::RowLists<Entry>& lists, Index index_of, Value value_of) {
    const py::ssize_t n = static_cast<py::ssize_t>(lists.size());
    py::ssize_t nnz = 0;
    for (const auto& row : lists) nnz += static_cast<py::ssize_t>(row.size());
    auto indptr = new_array<std::int64_t>({n + 1});
    auto indices = new_array<std::int64_t>({nnz});
    auto values = new_array<double>({nnz});
    std::int64_t* p = indptr.mutable_data();
    std::int64_t* idx = indices.mutable_data();
    double* val = values.mutable_data();
    p[0] = 0;
    std::int64_t pos = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        for (const Entry& e : lists[static_cast<std::size_t>(i)]) {
            idx[pos] = index_of(e);
            val[pos] = value_of(e);
            ++pos;
        }
        p[i + 1] = pos;
    }
    return py::make_tuple(indptr, indices, values);
}

void require_n_neighbors(std::int64_t n_neighbors, py::ssize_t n) {
    if (n_neighbors <= 0 || n_neighbors >= n) {
        throw py::value_error("n_neighbors must be between 1 and n_samples - 1");
    }
}

carray<double> rbf_affinity(const carray<double>& X, double gamma) {
    if (!zx::is_finite(gamma)) throw py::value_error("gamma must be finite");
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    auto K = new_array<double>({n, n});
    double* k = K.mutable_data();
    {
        py::gil_scoped_release release;
        cl::rbf_affinity_kernel(X.data(), n, d, gamma, k);
    }
    return K;
}

carray<double> knn_affinity(const carray<double>& X, std::int64_t n_neighbors) {
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    require_n_neighbors(n_neighbors, n);
    auto A = new_array<double>({n, n});
    double* a = A.mutable_data();
    std::fill(a, a + n * n, 0.0);
    {
        py::gil_scoped_release release;
        cl::knn_affinity_kernel(X.data(), n, d, n_neighbors, a);
    }
    return A;
}

// Runs with the interpreter lock held throughout; its workers touch no Python.
py::tuple knn_graph(const carray<double>& X, std::int64_t n_neighbors) {
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    require_n_neighbors(n_neighbors, n);
    const auto lists = cl::knn_graph_lists(X.data(), n, d, n_neighbors);
    return lists_to_csr(lists, [](std::int64_t j) { return j; }, [](std::int64_t) { return 1.0; });
}

py::tuple radius_neighbors(const carray<double>& X, const carray<double>& X_fit, double radius) {
    if (!zx::is_finite(radius) || radius <= 0.0) {
        throw py::value_error("radius must be positive and finite");
    }
    cl::require_finite_matrix(X, "X");
    cl::require_finite_matrix(X_fit, "X_fit");
    if (X_fit.shape(1) != X.shape(1)) {
        throw py::value_error("X and X_fit must have the same number of features");
    }
    const py::ssize_t n = X.shape(0), m = X_fit.shape(0), d = X.shape(1);
    const double r2 = radius * radius;
    cl::RowLists<cl::RadiusHit> lists(static_cast<std::size_t>(n));
    {
        py::gil_scoped_release release;
        cl::radius_neighbors_kernel(X.data(), n, X_fit.data(), m, d, r2, lists);
    }
    return lists_to_csr(
        lists, [](const cl::RadiusHit& h) { return h.index; },
        [](const cl::RadiusHit& h) { return h.distance; });
}

py::tuple dbscan_neighbors(const carray<double>& X, double eps) {
    if (!zx::is_finite(eps) || eps <= 0.0) throw py::value_error("eps must be positive and finite");
    cl::require_finite_matrix(X, "X");
    const py::ssize_t n = X.shape(0), d = X.shape(1);
    const double e2 = eps * eps;
    cl::RowLists<std::int64_t> lists(static_cast<std::size_t>(n));
    {
        py::gil_scoped_release release;
        cl::eps_neighbors_kernel(X.data(), n, d, e2, lists);
    }
    return lists_to_csr(lists, [](std::int64_t j) { return j; }, [](std::int64_t) { return 1.0; });
}

}  // namespace

PYBIND11_MODULE(_cluster_prims, m) {
    m.doc() = "Accelerated machine-learning kernels.";
    // Registered without argument names: every parameter is positional only.
    m.def("rbf_affinity", &rbf_affinity);
    m.def("knn_affinity", &knn_affinity);
    m.def("knn_graph", &knn_graph);
    m.def("radius_neighbors", &radius_neighbors);
    m.def("dbscan_neighbors", &dbscan_neighbors);
}
