// _warp_align: dynamic time warping of two series under a Sakoe-Chiba band
// (the warping path with its distance, or the distance alone from rolling
// rows). Binding layer: conversion, checks in order, band layout and working
// storage with the lock held, the fill without it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/checks.hpp"
#include "common/pyarray.hpp"
#include "common/scratch.hpp"
#include "signal_control/_warp_align/dtw.hpp"

namespace py = pybind11;
using zx::carray;
namespace warp = zx::warp;

namespace {

// One dimension, at least one element, every element finite.
void validate_series(const carray<double>& a, const char* name) {
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be a 1D array");
    if (a.shape(0) < 1) throw py::value_error(std::string(name) + " must be non-empty");
    zx::require_finite(a, name);
}

std::int64_t band_radius(std::int64_t window, std::int64_t n, std::int64_t m) {
    if (window < 0) throw py::value_error("window must be non-negative");
    return warp::band_radius_of(window, n, m);
}

py::tuple dtw_path(const carray<double>& x, const carray<double>& y, std::int64_t window) {
    validate_series(x, "x");
    validate_series(y, "y");
    const std::int64_t n = x.shape(0), m = y.shape(0);
    constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
    if (n > kIntMax || m > kIntMax) throw std::overflow_error("DTW path indices exceed int range");
    const std::int64_t r = band_radius(window, n, m);
    warp::DtwBand band;
    if (!band.lay_out(n, m, r)) throw std::overflow_error("DTW band is too large");
    zx::ScratchArray<double> cells(zx::checked_elements({band.cells}));
    // At most n + m - 1 pairs: each step lowers i + j from n + m.
    zx::ScratchArray<std::int32_t> pairs(zx::checked_elements({n + m - 1, 2}, sizeof(std::int32_t)));
    std::int64_t length;
    {
        py::gil_scoped_release release;
        length = warp::dtw_path_kernel(band, cells.data(), x.data(), n, y.data(), pairs.data());
    }
    const double distance = cells.data()[band.cells - 1];
    auto path = zx::new_result_array<std::int32_t>({length, 2});
    std::int32_t* out = path.mutable_data();
    for (std::int64_t k = 0; k < length; ++k) {
        out[2 * k] = pairs.data()[2 * (length - 1 - k)];
        out[2 * k + 1] = pairs.data()[2 * (length - 1 - k) + 1];
    }
    return py::make_tuple(path, distance);
}

double dtw_distance(const carray<double>& x, const carray<double>& y, std::int64_t window) {
    validate_series(x, "x");
    validate_series(y, "y");
    const std::int64_t n = x.shape(0), m = y.shape(0);
    const std::int64_t r = band_radius(window, n, m);
    const std::int64_t width = warp::rolling_width(r, m);
    zx::ScratchArray<double> rows(zx::checked_elements({warp::kRollingRows, width}));
    double distance;
    {
        py::gil_scoped_release release;
        distance = warp::dtw_distance_kernel(x.data(), n, y.data(), m, r, width, rows.data());
    }
    return distance;
}

}  // namespace

PYBIND11_MODULE(_warp_align, m) {
    m.doc() = "Accelerated dynamic time warping.";
    m.def("dtw_path", &dtw_path, py::arg("x"), py::arg("y"), py::arg("window"));
    m.def("dtw_distance", &dtw_distance, py::arg("x"), py::arg("y"), py::arg("window"));
}
