// _convex_descent: fixed-step gradient descent on a quadratic objective.
// Binding layer: conversion, the checks in order, allocation and f(x0) with
// the lock held, the descent loop with the lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>

#include "common/checks.hpp"
#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "signal_control/_convex_descent/descent_kernel.hpp"

namespace py = pybind11;
using zx::carray;
namespace descent = zx::descent;

namespace {

// Row by row: b[i] and x0[i], then row i of H in column order.
void require_finite_rows(const double* H, const double* b, const double* x0, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        if (!zx::is_finite(b[i]) || !zx::is_finite(x0[i])) {
            throw py::value_error("b and x0 must contain only finite values");
        }
        if (zx::first_non_finite(H + i * n, n) != n) {
            throw py::value_error("H must contain only finite values");
        }
    }
}

// A zero-filled float64 vector of `count` entries from numpy.zeros, whose
// pages the system maps only when they are written.
carray<double> zero_vector(std::int64_t count) {
    py::object zeros = py::module_::import("numpy").attr("zeros");
    auto arr = carray<double>::ensure(zeros(count, py::arg("dtype") = "float64"));
    if (!arr) throw py::error_already_set();
    return arr;
}

py::tuple quad_gd(const carray<double>& H, const carray<double>& b, const carray<double>& x0,
                  double lr, int max_iter, double tol) {
    if (H.ndim() != 2 || H.shape(0) != H.shape(1)) {
        throw py::value_error("H must be a square matrix");
    }
    if (b.ndim() != 1 || x0.ndim() != 1 || b.shape(0) != x0.shape(0) ||
        H.shape(0) != x0.shape(0)) {
        throw py::value_error("H, b, and x0 have incompatible shapes");
    }
    const std::int64_t n = x0.shape(0);
    if (n < 1) throw py::value_error("H, b, and x0 must be non-empty");
    if (!(lr > 0.0) || max_iter < 1 || !(tol >= 0.0)) {
        throw py::value_error("lr must be positive, max_iter at least 1, and tol non-negative");
    }
    require_finite_rows(H.data(), b.data(), x0.data(), n);

    carray<double> x = zx::new_result_carray<double>({n});
    // Entries after the last step taken stay 0.0.
    carray<double> history = zero_vector(static_cast<std::int64_t>(max_iter) + 1);
    descent::QuadraticModel model(n);
    double* xp = x.mutable_data();
    double* hist = history.mutable_data();
    std::memcpy(xp, x0.data(), static_cast<std::size_t>(n) * sizeof(double));
    model.fill(H.data(), b.data());
    model.evaluate(xp);
    hist[0] = model.objective(xp);

    descent::DescentOutcome outcome;
    {
        py::gil_scoped_release release;
        outcome = descent::descend(model, lr, max_iter, tol, xp, hist);
    }
    return py::make_tuple(x, history, py::int_(outcome.iterations), py::bool_(outcome.converged));
}

}  // namespace

PYBIND11_MODULE(_convex_descent, m) {
    m.doc() = "Accelerated quadratic optimization.";
    m.def("quad_gd", &quad_gd, py::arg("H"), py::arg("b"), py::arg("x0"), py::arg("lr"),
          py::arg("max_iter"), py::arg("tol"));
}
