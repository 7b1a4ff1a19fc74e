// Binding-level argument helpers shared by the pybind11 modules: finiteness
// tests, output buffers, optional 4x4 transforms, DH table validation, checked
// result allocation and writing results into caller memory that may overlap
// the inputs. These touch Python objects: call them on the calling thread with
// the interpreter lock held, before any worker starts.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/dh.hpp"
#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "common/scratch.hpp"
#include "common/transform4.hpp"

namespace zx {

namespace py = pybind11;

// A converted float64 array that is not necessarily aligned (output buffers
// are taken as the caller passed them).
template <class T>
using contiguous_array = py::array_t<T, py::array::c_style>;

// ValueError `name` + " must contain only finite values" at the first NaN or
// infinity among `count` values read in order; a count of 0 or less tests nothing.
inline void require_finite(const double* values, std::int64_t count, const char* name) {
    if (count <= 0) return;
    if (first_non_finite(values, count) != count) {
        throw py::value_error(std::string(name) + " must contain only finite values");
    }
}

// The same over every value of a converted array, in memory order.
inline void require_finite(const carray<double>& a, const char* name) {
    require_finite(a.data(), static_cast<std::int64_t>(a.size()), name);
}

// Forced conversion of an arbitrary object to a C-contiguous, aligned float64 array;
// any failure of the conversion is discarded and reported as ValueError
// `name` + " must be array-like".
inline carray<double> float64_array_or_raise(
    py::handle object, const char* name) {
    auto arr = carray<double>::ensure(object);
    if (!arr) throw py::value_error(std::string(name) + " must be array-like");
    return arr;
}

// The `base` / `tool` argument as a HomogeneousTransform: None is the
// identity; otherwise a forced float64 conversion of shape exactly (4, 4),
// copied by value (the caller's object is neither kept nor written). No
// finiteness test here.
inline HomogeneousTransform optional_transform(py::handle object, const char* name) {
    if (object.is_none()) return HomogeneousTransform::identity();
    auto arr = float64_array_or_raise(object, name);
    if (arr.ndim() != 2 || arr.shape(0) != 4 || arr.shape(1) != 4) {
        throw py::value_error(std::string(name) + " must have shape (4, 4)");
    }
    HomogeneousTransform t;
    std::copy(arr.data(), arr.data() + 16, t.m.begin());
    return t;
}

// The three messages of an output buffer check. With `with_name`, each text
// follows the parameter's name; otherwise it is the whole message.
struct OutputMessages {
    const char* element_type;
    const char* dimensions;
    const char* shape;
    bool with_name;
};

// float64 outputs named by their parameter (_chain_inertia, _quintic_schedule).
inline constexpr OutputMessages kFloat64OutputMessages{
    " must be a contiguous float64 NumPy array", " has the wrong number of dimensions",
    " has the wrong shape", true};
// Outputs of several element types named by their parameter (_clearance_probe).
inline constexpr OutputMessages kTypedOutputMessages{
    " must be a contiguous array with the expected dtype", " has the wrong number of dimensions",
    " has the wrong shape", true};
// Fixed texts for functions whose only output parameter is `output` (_pose_algebra).
inline constexpr OutputMessages kPoseOutputMessages{
    "output must be a contiguous float64 NumPy array",
    "output has an unexpected number of dimensions", "output has an unexpected shape", false};

namespace detail {

[[noreturn]] inline void output_error(const char* name, const char* text, bool with_name) {
    throw py::value_error(with_name ? std::string(name) + text : std::string(text));
}

inline std::vector<py::ssize_t> result_shape(std::initializer_list<std::int64_t> shape,
                                             std::size_t element_size) {
    std::vector<py::ssize_t> extents;
    std::size_t count = 1;
    for (std::int64_t e : shape) {
        // Refused as MemoryError when the array's bytes cannot be addressed.
        if (e > 0) count = checked_elements({static_cast<std::int64_t>(count), e}, element_size);
        extents.push_back(static_cast<py::ssize_t>(e));
    }
    return extents;
}

}  // namespace detail

// A new, uninitialised C-contiguous result array of the given shape;
// MemoryError when it cannot be allocated (or its size cannot be addressed).
template <class T>
contiguous_array<T> new_result_array(std::initializer_list<std::int64_t> shape) {
    return contiguous_array<T>(detail::result_shape(shape, sizeof(T)));
}

// The same, typed as a converted array (a fresh array is aligned), for
// functions whose result has the type of their array parameters.
template <class T>
carray<T> new_result_carray(std::initializer_list<std::int64_t> shape) {
    return carray<T>(detail::result_shape(shape, sizeof(T)));
}

// The array a function writes its result into and returns: for None a new
// uninitialised C-contiguous array of `shape`; otherwise the caller's array,
// accepted only as a numpy.ndarray (subclasses included) of exactly element type
// T in native byte order, C-contiguous and writeable (else the element-type
// message), with len(shape) dimensions (else the dimension message) and the
// extents of `shape`, compared from axis 0 (else the shape message). The
// caller's array is returned as is (a subclass instance as a plain ndarray
// over the same memory); nothing is copied.
template <class T>
contiguous_array<T> output_array(py::handle object, std::initializer_list<std::int64_t> shape,
                                 const char* name,
                                 const OutputMessages& messages = kFloat64OutputMessages) {
    if (object.is_none()) return new_result_array<T>(shape);
    if (!py::isinstance<py::array>(object)) {
        detail::output_error(name, messages.element_type, messages.with_name);
    }
    auto arr = py::reinterpret_borrow<py::array>(object);
    if (!arr.dtype().equal(py::dtype::of<T>()) || !(arr.flags() & py::array::c_style) ||
        !arr.writeable()) {
        detail::output_error(name, messages.element_type, messages.with_name);
    }
    if (arr.ndim() != static_cast<py::ssize_t>(shape.size())) {
        detail::output_error(name, messages.dimensions, messages.with_name);
    }
    py::ssize_t axis = 0;
    for (std::int64_t e : shape) {
        if (arr.shape(axis) != static_cast<py::ssize_t>(e)) {
            detail::output_error(name, messages.shape, messages.with_name);
        }
        ++axis;
    }
    auto result = contiguous_array<T>::ensure(arr);
    if (!result) throw py::error_already_set();
    return result;
}

// True when the bytes of `a` and `b` intersect (both C-contiguous).
inline bool arrays_share_memory(const py::array& a, const py::array& b) {
    const auto* a0 = static_cast<const char*>(a.data());
    const auto* b0 = static_cast<const char*>(b.data());
    const py::ssize_t an = a.nbytes(), bn = b.nbytes();
    if (an == 0 || bn == 0) return false;
    return a0 < b0 + bn && b0 < a0 + an;
}

// Where a function writes a result that it returns in `out`. When `out` shares
// memory with one of `inputs` (a caller's array passed as both an input and the
// output, or two outputs over the same memory) or is not aligned for T, the
// results are computed into private storage and copied into `out` by commit(),
// so they equal those for a separate output; otherwise they are written in
// place. Construct with the interpreter lock held; data() and commit() touch no
// Python object.
template <class T>
class OutputTarget {
public:
    OutputTarget(const contiguous_array<T>& out, const std::vector<const py::array*>& inputs)
        : dest_(out.size() > 0 ? const_cast<T*>(out.data()) : nullptr),
          count_(static_cast<std::size_t>(out.size())) {
        bool separate = (reinterpret_cast<std::uintptr_t>(dest_) % alignof(T)) == 0;
        for (const py::array* in : inputs) {
            if (separate && arrays_share_memory(out, *in)) separate = false;
        }
        if (!separate) private_ = ScratchArray<T>(count_);
    }

    T* data() { return private_.size() > 0 ? private_.data() : dest_; }

    void commit() {
        if (private_.size() > 0) std::memcpy(dest_, private_.data(), count_ * sizeof(T));
    }

private:
    T* dest_;
    std::size_t count_;
    ScratchArray<T> private_;
};

// The DH table: each of the six arrays one-dimensional (else `name` + " must
// be a 1D array", checked in parameter order), the five after `a` as long as
// `a` ("DH parameter arrays must have the same length"), and q two-dimensional
// with len(a) columns ("q must have shape (n_samples, n_joints)"). Both n and
// the number of samples may be 0.
inline void validate_dh_arrays(const py::array& a, const py::array& alpha, const py::array& d,
                               const py::array& theta, const py::array& joint_type,
                               const py::array& offset, const py::array& q) {
    const std::pair<const py::array*, const char*> table[] = {
        {&a, "a"},         {&alpha, "alpha"},           {&d, "d"},
        {&theta, "theta"}, {&joint_type, "joint_type"}, {&offset, "offset"}};
    for (const auto& [arr, name] : table) {
        if (arr->ndim() != 1) throw py::value_error(std::string(name) + " must be a 1D array");
    }
    const py::ssize_t n = a.shape(0);
    for (const auto& [arr, name] : table) {
        if (arr->shape(0) != n) throw py::value_error("DH parameter arrays must have the same length");
    }
    if (q.ndim() != 2 || q.shape(1) != n) {
        throw py::value_error("q must have shape (n_samples, n_joints)");
    }
}

// DhParameters over converted arrays (validated: one dimension, equal lengths).
inline DhParameters dh_parameters(const carray<double>& a, const carray<double>& alpha,
                                  const carray<double>& d, const carray<double>& theta,
                                  const carray<std::int8_t>& joint_type,
                                  const carray<double>& offset) {
    DhParameters p;
    p.a = a.data();
    p.alpha = alpha.data();
    p.d = d.data();
    p.theta = theta.data();
    p.joint_type = joint_type.data();
    p.offset = offset.data();
    p.n = static_cast<std::int64_t>(a.shape(0));
    return p;
}

}  // namespace zx
