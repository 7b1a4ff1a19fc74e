// NumPy array expressions evaluated the way Python evaluates them: `a @ b`,
// `a + b`, `a - b` through the number protocol (NumPy's operators, broadcasting
// and errors), `a.T` as the attribute, and functions reached through `np` at
// the moment of use. Each returns a new reference.
//
// Deliberately no C++ operator overloads: C++ leaves the evaluation order of
// an operator's operands open, Python fixes it left to right, and the order
// decides which of two failing operations reports its error. Callers write
// one operation per statement, in Python's order.
#pragma once

#include "common/typed/core.hpp"
#include "common/typed/numpy_fields.hpp"

#include <utility>

namespace zx::typed {

inline Ref matmul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_MatrixMultiply(a, b)); }
inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref transpose(PyObject* a) { return getattr(a, "T"); }

// a + b and a - b where one operand is a fresh array that the caller alone
// holds ("owned", a temporary of the expression): when the result has exactly
// that operand's shape and dtype, NumPy's operator writes it there instead of
// into a new array (a += b for an owned left operand; the same ufunc with
// out=b for an owned right one, keeping the operand order). The values are
// those of a + b either way; in any other case the plain operator runs.
namespace detail {

inline bool float64_array(PyObject* o) {
    return Py_TYPE(o) == g_ndarray &&
           reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o))) == g_float64_descr;
}

inline bool can_take_result(PyObject* owned, PyObject* other) {
    if (Py_REFCNT(owned) != 1 || !float64_array(owned) || !float64_array(other)) return false;
    auto* o = reinterpret_cast<PyArrayObject*>(owned);
    auto* b = reinterpret_cast<PyArrayObject*>(other);
    if (!PyArray_ISWRITEABLE(o)) return false;
    const int no = PyArray_NDIM(o);
    const int nb = PyArray_NDIM(b);
    if (nb > no) return false;
    for (int k = 1; k <= nb; ++k) {
        const npy_intp db = PyArray_DIM(b, nb - k);
        if (db != 1 && db != PyArray_DIM(o, no - k)) return false;
    }
    return true;
}

// a (op) b with `a` owned: in place through the operator's in-place form.
inline Ref owned_left(Ref a, PyObject* b, binaryfunc in_place, binaryfunc plain) {
    if (can_take_result(a.get(), b)) return Ref::steal(in_place(a.get(), b));
    return Ref::steal(plain(a.get(), b));
}

// a (op) b with `b` owned: the operator's ufunc called as ufunc(a, b, out=b).
inline Ref owned_right(PyObject* a, Ref b, PyObject* ufunc, binaryfunc plain) {
    if (can_take_result(b.get(), a)) return call(ufunc, {a, b.get()}, {{"out", b.get()}});
    return Ref::steal(plain(a, b.get()));
}

}  // namespace detail

inline Ref add_owned_left(Ref a, PyObject* b) {
    return detail::owned_left(std::move(a), b, PyNumber_InPlaceAdd, PyNumber_Add);
}
inline Ref add_owned_right(PyObject* a, Ref b) {
    return detail::owned_right(a, std::move(b), detail::g_start_add, PyNumber_Add);
}
inline Ref subtract_owned_left(Ref a, PyObject* b) {
    return detail::owned_left(std::move(a), b, PyNumber_InPlaceSubtract, PyNumber_Subtract);
}
inline Ref subtract_owned_right(PyObject* a, Ref b) {
    return detail::owned_right(a, std::move(b), detail::g_start_subtract, PyNumber_Subtract);
}

// np.<outer>.<inner> (np.linalg.solve, np.random.default_rng), looked up now.
inline Ref np_attr(const char* outer, const char* inner) {
    Ref o = np_attr(outer);
    return getattr(o.get(), inner);
}

// x.reshape(-1, 1): a column in row-major element order.
inline Ref column(PyObject* array) {
    Ref minus_one = py_int(-1);
    Ref one = py_int(1);
    return call_method(array, "reshape", {minus_one.get(), one.get()});
}

}  // namespace zx::typed
