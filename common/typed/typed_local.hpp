// A typed local that a function only hands on to NumPy and never reads
// element by element: each assignment checks what a View's assignment checks
// (a numpy.ndarray, then the number of dimensions, then the element type, with
// the same messages) but keeps no buffer.
//
// Taking a buffer makes NumPy build and cache a format description on every
// fresh array, which costs about as much as the small matrix operations such
// locals typically hold. So an array of NumPy's own type (not a subclass) is
// accepted on sight when its number of dimensions (read from the array object)
// is N and its dtype is the very dtype object that an earlier such array was
// seen to pass the buffer check with (dtypes are immutable); every other value
// goes through the buffer check itself.
#pragma once

#include "common/typed/buffer.hpp"
#include "common/typed/numpy_fields.hpp"

#include <utility>

namespace zx::typed {

namespace detail {

// Per element type: a dtype object seen to pass the buffer check (kept for
// the process).
template <class E>
inline PyObject* g_checked_dtype = nullptr;

}  // namespace detail

template <class E, int N>
class Local {
public:
    Local& operator=(Ref value) {
        if (!accepted_on_sight(value.get())) {
            View<E, N> check;
            check = value;
            remember_dtype(value.get());
        }
        object_ = std::move(value);
        return *this;
    }

    // The array held (borrowed), or a new reference to it.
    PyObject* get() const { return object_.get(); }
    Ref object() const { return object_; }

private:
    static bool accepted_on_sight(PyObject* o) {
        PyObject* known = detail::g_checked_dtype<E>;
        if (known == nullptr || Py_TYPE(o) != detail::g_ndarray) return false;
        const auto* arr = reinterpret_cast<PyArrayObject*>(o);
        return PyArray_NDIM(arr) == N && reinterpret_cast<PyObject*>(PyArray_DESCR(arr)) == known;
    }

    // Only from an array of NumPy's own type: a subclass could describe its
    // buffer otherwise than its dtype does.
    static void remember_dtype(PyObject* o) {
        if (detail::g_checked_dtype<E> == nullptr && Py_TYPE(o) == detail::g_ndarray) {
            PyObject* dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o)));
            detail::g_checked_dtype<E> = Py_NewRef(dtype);
        }
    }

    Ref object_;
};

}  // namespace zx::typed
