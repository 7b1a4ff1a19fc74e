// _point_index: the PointIndex class, a k-d tree over the rows of a float64
// point matrix answering k-nearest-neighbour queries by squared Euclidean
// distance. Binding layer: conversion, checks in order, allocation, lock release.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <tuple>

#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "learning/_point_index/tree.hpp"

namespace py = pybind11;
using zx::carray;
using zx::new_array;
namespace pi = zx::point_index;

namespace {

constexpr py::ssize_t kMaxIndex = std::numeric_limits<std::int32_t>::max();

bool all_finite(const carray<double>& a) {
    const std::int64_t count = static_cast<std::int64_t>(a.size());
    return zx::first_non_finite(a.data(), count) == count;
}

// Immutable after construction. Holds a reference to its point array (the
// caller's own array when it already was C-contiguous float64) for its whole
// life; queries read the coordinates from it. Members are destroyed in reverse
// order: the tree first, then the reference to the points.
class PointIndex {
public:
    // Runs with the interpreter lock held; the build is serial.
    explicit PointIndex(carray<double> X) : X_(std::move(X)) {
        if (X_.ndim() != 2) throw py::value_error("X must be a 2D array");
        if (X_.shape(0) <= 0 || X_.shape(1) <= 0) throw py::value_error("X must be non-empty");
        if (X_.shape(0) > kMaxIndex || X_.shape(1) > kMaxIndex) {
            throw py::value_error("X is too large for the PointIndex index type");
        }
        if (!all_finite(X_)) throw py::value_error("X must contain only finite values");
        n_ = static_cast<std::int32_t>(X_.shape(0));
        d_ = static_cast<std::int32_t>(X_.shape(1));
        data_ = X_.data();
        tree_ = pi::build_tree(data_, n_, d_);
    }

    std::tuple<carray<std::int32_t>, carray<double>> query(const carray<double>& Q, std::int64_t k) const {
        if (Q.ndim() != 2) throw py::value_error("Q must be a 2D array");
        if (Q.shape(1) != d_) throw py::value_error("Q must have the same number of features as X");
        if (Q.shape(0) > kMaxIndex) throw py::value_error("Q is too large for the PointIndex index type");
        if (k < 1 || k > n_) throw py::value_error("k must be between 1 and the number of samples");
        if (!all_finite(Q)) throw py::value_error("Q must contain only finite values");
        const py::ssize_t m = Q.shape(0);
        auto indices = new_array<std::int32_t>({m, static_cast<py::ssize_t>(k)});
        auto distances = new_array<double>({m, static_cast<py::ssize_t>(k)});
        std::int32_t* idx = indices.mutable_data();
        double* dist = distances.mutable_data();
        {
            py::gil_scoped_release release;
            pi::query_tree(tree_, data_, d_, Q.data(), m, k, idx, dist);
        }
        return {indices, distances};
    }

private:
    carray<double> X_;
    const double* data_ = nullptr;
    std::int32_t n_ = 0;
    std::int32_t d_ = 0;
    pi::Tree tree_;
};

// The PointIndex behind `self`. An instance made by PointIndex.__new__ without
// __init__ has no tree (its storage is uninitialised): querying it raises
// TypeError instead of reading that storage.
const PointIndex& initialised(py::handle self) {
    const py::detail::type_info* type = py::detail::get_type_info(typeid(PointIndex));
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    if (type == nullptr || !PyObject_TypeCheck(self.ptr(), type->type) ||
        !inst->get_value_and_holder(type).holder_constructed()) {
        throw py::type_error("PointIndex object is not initialised; create it with PointIndex(X)");
    }
    return *inst->get_value_and_holder(type).value_ptr<PointIndex>();
}

}  // namespace

PYBIND11_MODULE(_point_index, m) {
    // No module, class or method docstrings; the constructor's argument is
    // positional only, query's are named.
    py::class_<PointIndex>(m, "PointIndex")
        .def(py::init<carray<double>>())
        .def(
            "query",
            [](py::handle self, const carray<double>& Q, std::int64_t k) {
                return initialised(self).query(Q, k);
            },
            py::arg("Q"), py::arg("k"));
}
