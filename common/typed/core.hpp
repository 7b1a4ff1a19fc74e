// Core of the typed-buffer module frame: owned references, the one error
// path (a pending Python error travels as a C++ exception), cached interned
// names, and calls into NumPy through the module-global `np`, looked up at the
// moment of use so that NumPy's own exceptions pass through unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/typed/numpy_fields.hpp"

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zx::typed {

// Thrown after a Python exception has been set; the function wrapper returns
// NULL with that exception pending.
struct ErrorSet {};

[[noreturn]] inline void throw_error_set() { throw ErrorSet{}; }

// A NULL result of the C API means a Python exception is pending.
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw_error_set();
    return p;
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error_set();
}

[[noreturn]] inline void raise_format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw_error_set();
}

[[noreturn]] inline void value_error(const char* message) { raise(PyExc_ValueError, message); }

// An owned reference.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(check(p)); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// An interned str for a name that lives as long as the program (a literal);
// created once per distinct pointer. Hot loops look names up per NumPy call,
// so a small direct-mapped table keyed by the pointer answers first (the
// interpreter lock guards both tables).
inline PyObject* name(const char* literal) {
    struct Slot {
        const char* key;
        PyObject* value;
    };
    static Slot recent[64];
    Slot& slot = recent[(reinterpret_cast<std::uintptr_t>(literal) >> 3) & 63];
    if (slot.key == literal) return slot.value;
    static std::unordered_map<const char*, PyObject*> cache;
    auto it = cache.find(literal);
    PyObject* s;
    if (it != cache.end()) {
        s = it->second;
    } else {
        s = check(PyUnicode_InternFromString(literal));
        cache.emplace(literal, s);
    }
    slot = {literal, s};
    return s;
}

// ---- the module's globals ----------------------------------------------------

namespace detail {
inline PyObject* g_globals = nullptr;      // the module's dict, set at start-up
inline PyTypeObject* g_ndarray = nullptr;  // numpy.ndarray, bound at start-up

// NumPy as the module found it at start-up: np.asarray, np.float64 and the
// float64 dtype (see np_asarray), and the ufuncs behind the + and - operators
// (operators.hpp).
inline PyObject* g_start_asarray = nullptr;
inline PyObject* g_start_float64 = nullptr;
inline PyObject* g_float64_descr = nullptr;
inline PyObject* g_start_add = nullptr;
inline PyObject* g_start_subtract = nullptr;
}  // namespace detail

inline PyObject* module_globals() { return detail::g_globals; }

// A module global by name, looked up now (NameError when missing).
inline Ref global(const char* key) {
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(detail::g_globals, name(key), &v) < 0) throw_error_set();
    if (v == nullptr) raise_format(PyExc_NameError, "name '%s' is not defined", key);
    return Ref::steal(v);
}

// o.<attr>. A module's attribute is read straight from the module's
// dictionary when it is there: the generic lookup finds the same object for
// every name that the module type itself does not define (it defines only
// dunder names), at a fraction of the cost.
inline Ref getattr(PyObject* o, const char* attr) {
    PyObject* key = name(attr);
    if (PyModule_CheckExact(o) && !(attr[0] == '_' && attr[1] == '_')) {
        PyObject* v = nullptr;
        const int found = PyDict_GetItemRef(PyModule_GetDict(o), key, &v);
        if (found < 0) throw_error_set();
        if (found > 0) return Ref::steal(v);
    }
    return Ref::steal(PyObject_GetAttr(o, key));
}

// ---- calls -----------------------------------------------------------------

struct Kw {
    const char* key;
    PyObject* value;
};

inline Ref call(PyObject* fn, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs = {}) {
    constexpr std::size_t kMax = 8;
    PyObject* stack[kMax + 1];
    std::size_t n = 0;
    for (PyObject* a : args) stack[1 + n++] = a;
    Ref kwnames;
    if (kwargs.size() != 0) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t k = 0;
        for (const Kw& kw : kwargs) {
            PyObject* key = name(kw.key);
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            stack[1 + n++] = kw.value;
        }
    }
    const std::size_t npos = args.size();
    return Ref::steal(PyObject_Vectorcall(fn, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

inline Ref call_method(PyObject* self, const char* method, std::initializer_list<PyObject*> args) {
    PyObject* stack[8];
    std::size_t n = 0;
    stack[n++] = self;
    for (PyObject* a : args) stack[n++] = a;
    return Ref::steal(PyObject_VectorcallMethod(name(method), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref py_int(Py_ssize_t v) { return Ref::steal(PyLong_FromSsize_t(v)); }
inline Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

inline Ref tuple(const Py_ssize_t* items, int count) {
    Ref t = Ref::steal(PyTuple_New(count));
    for (int k = 0; k < count; ++k) PyTuple_SET_ITEM(t.get(), k, check(PyLong_FromSsize_t(items[k])));
    return t;
}

// ---- NumPy at the moment of use ----------------------------------------------

// np.<attr>, `np` read from the module's globals now.
inline Ref np_attr(const char* attr) { return getattr(global("np").get(), attr); }

// np.asarray(x) / np.asarray(x, dtype=np.<dtype>)
inline Ref np_asarray(PyObject* x) { return call(np_attr("asarray").get(), {x}); }
// np.<converter>(x, dtype=np.<dtype>) for np.asarray, np.ascontiguousarray
inline Ref np_convert(const char* converter, PyObject* x, const char* dtype) {
    Ref fn = np_attr(converter);
    Ref dt = np_attr(dtype);
    return call(fn.get(), {x}, {{"dtype", dt.get()}});
}

// np.asarray(x, dtype=np.float64) hands back x itself when x is an array of
// NumPy's own type with the float64 dtype; when both names still look up to
// NumPy's own asarray and float64, that known result is taken without making
// the call (the lookups are made all the same).
inline Ref np_asarray(PyObject* x, const char* dtype) {
    Ref fn = np_attr("asarray");
    Ref dt = np_attr(dtype);
    if (fn.get() == detail::g_start_asarray && dt.get() == detail::g_start_float64 && detail::g_float64_descr &&
        Py_TYPE(x) == detail::g_ndarray &&
        reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(x))) == detail::g_float64_descr) {
        return Ref::borrow(x);
    }
    return call(fn.get(), {x}, {{"dtype", dt.get()}});
}
inline Ref np_ascontiguousarray(PyObject* x, const char* dtype) { return np_convert("ascontiguousarray", x, dtype); }

// np.<maker>(shape, dtype=np.<dtype>) for np.empty, np.zeros, ..., or
// np.<maker>(shape, fill, dtype=np.<dtype>) for np.full: a one-dimensional
// shape is passed as an int, others as a tuple.
inline Ref np_make(const char* maker, const Py_ssize_t* shape, int ndim, const char* dtype,
                   PyObject* fill = nullptr) {
    Ref fn = np_attr(maker);
    Ref dims = ndim == 1 ? py_int(shape[0]) : tuple(shape, ndim);
    Ref dt = np_attr(dtype);
    if (fill != nullptr) return call(fn.get(), {dims.get(), fill}, {{"dtype", dt.get()}});
    return call(fn.get(), {dims.get()}, {{"dtype", dt.get()}});
}

// x.reshape(-1)
inline Ref flat(PyObject* array) {
    Ref minus_one = py_int(-1);
    return call_method(array, "reshape", {minus_one.get()});
}

// Attribute `ndim` / `size` / `shape[0]` of an array-like result.
inline Py_ssize_t ssize_attr(PyObject* o, const char* attr) {
    Ref v = getattr(o, attr);
    Py_ssize_t n = PyLong_AsSsize_t(v.get());
    if (n == -1 && PyErr_Occurred()) throw_error_set();
    return n;
}

}  // namespace zx::typed
