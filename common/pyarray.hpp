// Array conversion and result allocation for the pybind11 modules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zx {

namespace py = pybind11;

// NumPy's "aligned" requirement flag: the forced conversion copies a buffer
// whose data is not suitably aligned for its element type, so kernels may use
// aligned loads on every converted array.
inline constexpr int kNpyAligned = 0x0100;

// Forced conversion of an array parameter: a C-contiguous, aligned array of
// element type T, any array-like NumPy can cast accepted, the caller's own
// array read in place when it already has that form.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast | kNpyAligned>;

// A new, uninitialised C-contiguous result array.
template <class T>
carray<T> new_array(std::initializer_list<py::ssize_t> shape) {
    return carray<T>(std::vector<py::ssize_t>(shape));
}

// True when `a` has exactly the given extents (and so that many dimensions).
inline bool has_shape(const py::array& a, std::initializer_list<py::ssize_t> shape) {
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t axis = 0;
    for (py::ssize_t e : shape) {
        if (a.shape(axis++) != e) return false;
    }
    return true;
}

// require_2d_nonempty: a converted float64 array must have two dimensions,
// neither of them zero; no value check.
inline void require_2d_nonempty(const py::array& a, const char* name) {
    if (a.ndim() != 2) throw py::value_error(std::string(name) + " must be a 2D array");
    if (a.shape(0) == 0 || a.shape(1) == 0) {
        throw py::value_error(std::string(name) + " must be non-empty");
    }
}

}  // namespace zx
