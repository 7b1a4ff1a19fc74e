// _gram_builders: Gram (kernel) matrices between two sets of row vectors: RBF,
// Laplacian, chi-squared, additive chi-squared and Hellinger kernels. Binding
// layer: conversion, checks in order, allocation, lock release.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "learning/_gram_builders/kernels.hpp"

namespace py = pybind11;
using zx::carray;
using zx::new_array;
namespace gram = zx::gram;

namespace {

void require_finite_gamma(double gamma) {
    if (!zx::is_finite(gamma)) throw py::value_error("gamma must be finite");
}

// X, then Y: two dimensions, non-empty; then equal feature counts.
void require_sample_pair(const carray<double>& X, const carray<double>& Y) {
    zx::require_2d_nonempty(X, "X");
    zx::require_2d_nonempty(Y, "Y");
    if (X.shape(1) != Y.shape(1)) {
        throw py::value_error("X and Y must have the same number of features");
    }
}

// A one-dimensional array of `expected` values.
void require_length(const carray<double>& a, const char* name, py::ssize_t expected) {
    if (a.ndim() != 1 || a.shape(0) != expected) {
        throw py::value_error(std::string(name) + " must match the number of samples");
    }
}

bool has_negative(const carray<double>& a) {
    const double* v = a.data();
    const py::ssize_t count = a.size();
    for (py::ssize_t i = 0; i < count; ++i) {
        if (0.0 > v[i]) return true;  // NaN and -0.0 pass
    }
    return false;
}

// Scans X, then Y, in memory order for a value below zero.
void require_non_negative(const carray<double>& X, const carray<double>& Y, const char* function) {
    if (has_negative(X) || has_negative(Y)) {
        throw py::value_error(std::string(function) + " expects non-negative inputs");
    }
}

// Allocates the (n_X, n_Y) result with the lock held, then runs
// fill(X, n_X, Y, n_Y, d, result) with the lock released.
template <class Fill>
carray<double> gram_matrix(const carray<double>& X, const carray<double>& Y, Fill fill) {
    const py::ssize_t nX = X.shape(0), nY = Y.shape(0), d = X.shape(1);
    auto K = new_array<double>({nX, nY});
    double* k = K.mutable_data();
    {
        py::gil_scoped_release release;
        fill(X.data(), nX, Y.data(), nY, d, k);
    }
    return K;
}

carray<double> rbf_kernel(const carray<double>& X, const carray<double>& Y, double gamma) {
    require_finite_gamma(gamma);
    require_sample_pair(X, Y);
    // Squared row norms: work vectors allocated with the lock held, filled by
    // the calling thread before the entries.
    std::vector<double> xn(static_cast<std::size_t>(X.shape(0)), 0.0);
    std::vector<double> yn(static_cast<std::size_t>(Y.shape(0)), 0.0);
    return gram_matrix(X, Y, [&](const double* x, py::ssize_t nX, const double* y, py::ssize_t nY,
                                 py::ssize_t d, double* k) {
        zx::squared_norms(zx::contiguous_matrix(x, nX, d), xn.data());
        zx::squared_norms(zx::contiguous_matrix(y, nY, d), yn.data());
        gram::rbf_from_norms(x, nX, y, nY, d, xn.data(), yn.data(), gamma, k);
    });
}

carray<double> rbf_kernel_fast(const carray<double>& X, const carray<double>& Y,
                               const carray<double>& xn2, const carray<double>& yn2, double gamma) {
    require_finite_gamma(gamma);
    require_sample_pair(X, Y);
    require_length(xn2, "xn2", X.shape(0));
    require_length(yn2, "yn2", Y.shape(0));
    return gram_matrix(X, Y, [&](const double* x, py::ssize_t nX, const double* y, py::ssize_t nY,
                                 py::ssize_t d, double* k) {
        gram::rbf_from_norms(x, nX, y, nY, d, xn2.data(), yn2.data(), gamma, k);
    });
}

carray<double> laplacian_kernel(const carray<double>& X, const carray<double>& Y, double gamma) {
    require_finite_gamma(gamma);
    require_sample_pair(X, Y);
    return gram_matrix(X, Y, [gamma](const double* x, py::ssize_t nX, const double* y,
                                     py::ssize_t nY, py::ssize_t d, double* k) {
        gram::laplacian(x, nX, y, nY, d, gamma, k);
    });
}

carray<double> chi2_kernel(const carray<double>& X, const carray<double>& Y, double gamma) {
    require_finite_gamma(gamma);
    require_sample_pair(X, Y);
    require_non_negative(X, Y, "chi2_kernel");
    return gram_matrix(X, Y, [gamma](const double* x, py::ssize_t nX, const double* y,
                                     py::ssize_t nY, py::ssize_t d, double* k) {
        gram::chi2(x, nX, y, nY, d, gamma, k);
    });
}

carray<double> additive_chi2_kernel(const carray<double>& X, const carray<double>& Y) {
    require_sample_pair(X, Y);
    require_non_negative(X, Y, "additive_chi2_kernel");
    return gram_matrix(X, Y, gram::additive_chi2);
}

carray<double> hellinger_kernel(const carray<double>& X, const carray<double>& Y) {
    require_sample_pair(X, Y);
    require_non_negative(X, Y, "hellinger_kernel");
    return gram_matrix(X, Y, gram::hellinger);
}

}  // namespace

PYBIND11_MODULE(_gram_builders, m) {
    m.doc() = "Accelerated kernel functions.";
    // Registered without argument names: every parameter is positional only.
    m.def("rbf_kernel", &rbf_kernel);
    m.def("rbf_kernel_fast", &rbf_kernel_fast);
    m.def("laplacian_kernel", &laplacian_kernel);
    m.def("chi2_kernel", &chi2_kernel);
    m.def("additive_chi2_kernel", &additive_chi2_kernel);
    m.def("hellinger_kernel", &hellinger_kernel);
}
