// The NumPy calls of _rollout_costs with little glue around them. The loops
// make a handful of small NumPy calls per step, so each call is made the
// cheapest way that keeps its meaning: NumPy functions read from `np` at the
// moment of use (t::np_attr), keyword names and constants made once, and the
// methods of numpy.ndarray, an immutable type, called through their
// descriptors when the object is exactly an ndarray (any other object gets an
// ordinary method call).
#pragma once

#include "common/typed/typed.hpp"

namespace zx::rollout {

namespace t = zx::typed;

inline t::Ref steal(PyObject* p) { return t::Ref::steal(p); }

struct Glue {
    PyObject* dtype_keyword;  // ("dtype",)
    PyObject* minus_one;
    PyObject* reshape;
    PyObject* copy;
    PyObject* ndarray_reshape;  // numpy.ndarray.reshape
    PyObject* ndarray_copy;     // numpy.ndarray.copy
};

// Made on first use, after start-up has bound numpy.ndarray; kept for the
// process.
inline const Glue& glue() {
    static const Glue g = [] {
        auto interned = [](const char* s) { return t::check(PyUnicode_InternFromString(s)); };
        auto ndarray = reinterpret_cast<PyObject*>(t::detail::g_ndarray);
        Glue v;
        v.dtype_keyword = t::check(PyTuple_Pack(1, interned("dtype")));
        v.minus_one = t::check(PyLong_FromLong(-1));
        v.reshape = interned("reshape");
        v.copy = interned("copy");
        v.ndarray_reshape = t::check(PyObject_GetAttr(ndarray, v.reshape));
        v.ndarray_copy = t::check(PyObject_GetAttr(ndarray, v.copy));
        return v;
    }();
    return g;
}

// self.<method>(*args): args[0] is self.
inline t::Ref call_method(PyObject* descriptor, PyObject* name, PyObject* const* args, std::size_t nargs) {
    if (Py_TYPE(args[0]) == t::detail::g_ndarray) return steal(PyObject_Vectorcall(descriptor, args, nargs, nullptr));
    return steal(PyObject_VectorcallMethod(name, args, nargs, nullptr));
}

// np.asarray(obj, dtype=float)
inline t::Ref as_float(PyObject* obj) {
    t::Ref asarray = t::np_attr("asarray");
    PyObject* stack[3] = {nullptr, obj, reinterpret_cast<PyObject*>(&PyFloat_Type)};
    return steal(
        PyObject_Vectorcall(asarray.get(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, glue().dtype_keyword));
}

// np.asarray(obj, dtype=float).reshape(-1)
inline t::Ref flat_float(PyObject* obj) {
    t::Ref arr = as_float(obj);
    PyObject* stack[2] = {arr.get(), glue().minus_one};
    return call_method(glue().ndarray_reshape, glue().reshape, stack, 2);
}

// arr.copy()
inline t::Ref copy_of(PyObject* arr) {
    PyObject* stack[1] = {arr};
    return call_method(glue().ndarray_copy, glue().copy, stack, 1);
}

// np.zeros_like(like)
inline t::Ref zeros_like(PyObject* like) {
    t::Ref fn = t::np_attr("zeros_like");
    return steal(PyObject_Vectorcall(fn.get(), &like, 1, nullptr));
}

// arr[i]
inline t::Ref item(PyObject* arr, Py_ssize_t i) {
    t::Ref key = t::py_int(i);
    return steal(PyObject_GetItem(arr, key.get()));
}

// arr[i] for 0 <= i of an array with at least one dimension: an ndarray's
// own item access, which gives what arr[i] gives there.
inline t::Ref row_item(PyObject* arr, Py_ssize_t i) {
    if (Py_TYPE(arr) == t::detail::g_ndarray) return steal(PySequence_GetItem(arr, i));
    return item(arr, i);
}

// len(obj)
inline Py_ssize_t length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) t::throw_error_set();
    return n;
}

}  // namespace zx::rollout
