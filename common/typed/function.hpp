// Function objects of the typed-buffer modules: one table entry per function
// (name, parameter names, defaults, docstring, implementation), one argument
// binder with the runtime's TypeError texts, the parameter converters, and the
// one error path that turns a C++ failure into the Python exception and adds a
// traceback entry naming the function by its dotted path.
//
// An implementation is a plain C++ function whose parameter types say how each
// argument is taken:
//   int                       32-bit integer (int/bool as is, else __int__)
//   double                    the interpreter's float conversion
//   bool                      True/False/None directly, else the truth value
//   PyObject*                 the object itself (borrowed)
//   ShapeItems<N>             the first N items of a shape-like object as
//                             64-bit integers, read with the buffers
//   const View<E, N, A>&      typed array: ndarray type test, then its buffer
//                             (source() is the argument object itself)
//   const NoneOr<View<...>>&  the same, or None
// All converters run first (in parameter order), then every typed array's
// type test, then the buffers are taken (and shape items read) in parameter
// order; then the implementation runs. It returns a Ref (any object) or a double (a new float).
#pragma once

#include "common/typed/buffer.hpp"

#include <frameobject.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zx::typed {

inline constexpr int kMaxParams = 16;

// ---- parameter converters ----------------------------------------------------

namespace detail {

// The Python int behind an integer parameter: the object itself when it is an
// int (or bool), else the int its __int__ returns (kept alive in `holder`);
// "an integer is required" when it has none.
inline PyObject* integer_value(PyObject* o, Ref& holder) {
    if (PyLong_Check(o)) return o;
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) raise(PyExc_TypeError, "an integer is required");
    holder = Ref::steal(nb->nb_int(o));
    if (!PyLong_Check(holder.get())) {
        raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(holder.get())->tp_name);
    }
    return holder.get();
}

}  // namespace detail

// 32-bit integer: a Python int (or bool) as is, anything else through its
// __int__ (floats truncate, NumPy integers pass); "an integer is required"
// when there is none; the interpreter's OverflowError outside the range.
inline int to_int32(PyObject* o) {
    Ref holder;
    const int v = PyLong_AsInt(detail::integer_value(o, holder));
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    return v;
}

// 64-bit integer, converted the same way; OverflowError outside the range.
inline std::int64_t to_int64(PyObject* o) {
    Ref holder;
    const long long v = PyLong_AsLongLong(detail::integer_value(o, holder));
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    return v;
}

// The first N items of a shape-like object (normally a tuple, any object that
// can be indexed), read by index one at a time and each converted to 64 bits
// right after it is read: the object's own error (IndexError for a short
// sequence) at the first missing item; later items are never read.
template <int N>
struct ShapeItems {
    std::int64_t item[N] = {};
    std::int64_t operator[](int k) const { return item[k]; }
};

template <int N>
ShapeItems<N> read_shape_items(PyObject* shape) {
    ShapeItems<N> s;
    for (int k = 0; k < N; ++k) {
        Ref index = Ref::steal(PyLong_FromLong(k));
        Ref item = Ref::steal(PyObject_GetItem(shape, index.get()));
        s.item[k] = to_int64(item.get());
    }
    return s;
}

// Float: a Python float directly, anything else through float conversion.
inline double to_double(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw_error_set();
    return v;
}

// Truth value: True, False and None directly, anything else by its truth.
inline bool to_truth(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw_error_set();
    return t != 0;
}

// A typed array parameter whose default is None.
template <class V>
struct NoneOr {
    V view;
    bool is_none = true;
};

template <class P>
struct Param;

// A scalar parameter: converted during binding, nothing to test or acquire.
template <class T, T (*Convert)(PyObject*)>
struct ScalarParam {
    using Holder = T;
    static void convert(Holder& h, PyObject* o) { h = Convert(o); }
    static void type_test(Holder&, PyObject*, const char*) {}
    static void acquire(Holder&, PyObject*) {}
    static T get(Holder& h) { return h; }
};

inline PyObject* as_object(PyObject* o) { return o; }

template <>
struct Param<int> : ScalarParam<int, to_int32> {};
template <>
struct Param<double> : ScalarParam<double, to_double> {};
template <>
struct Param<bool> : ScalarParam<bool, to_truth> {};
template <>
struct Param<PyObject*> : ScalarParam<PyObject*, as_object> {};

template <class E, int N, Access A>
struct Param<View<E, N, A>> {
    using Holder = View<E, N, A>;
    static void convert(Holder&, PyObject*) {}
    static void type_test(Holder&, PyObject* o, const char* param) { require_ndarray_argument(o, param); }
    static void acquire(Holder& h, PyObject* o) { h.acquire(o); }
    static const Holder& get(Holder& h) { return h; }
};

// A shape parameter: its items are read in the buffer stage, after the
// buffers of the typed arrays before it in parameter order.
template <int N>
struct Param<ShapeItems<N>> {
    using Holder = ShapeItems<N>;
    static void convert(Holder&, PyObject*) {}
    static void type_test(Holder&, PyObject*, const char*) {}
    static void acquire(Holder& h, PyObject* o) { h = read_shape_items<N>(o); }
    static const Holder& get(Holder& h) { return h; }
};

template <class V>
struct Param<NoneOr<V>> {
    using Holder = NoneOr<V>;
    static void convert(Holder&, PyObject*) {}
    static void type_test(Holder& h, PyObject* o, const char* param) {
        h.is_none = o == Py_None;
        if (!h.is_none) require_ndarray_argument(o, param);
    }
    static void acquire(Holder& h, PyObject* o) {
        if (!h.is_none) h.view.acquire(o);
    }
    static const Holder& get(Holder& h) { return h; }
};

inline PyObject* to_python(Ref r) { return r.release(); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }

// ---- the table entry ---------------------------------------------------------

struct NoneTag {};
inline constexpr NoneTag None{};

// A default value, made into a Python object at start-up.
struct Default {
    enum class Kind { None, Float, Int, Bool } kind = Kind::None;
    double f = 0.0;
    long long i = 0;
    Default() = default;
    Default(NoneTag) {}
    Default(double v) : kind(Kind::Float), f(v) {}
    Default(int v) : kind(Kind::Int), i(v) {}
    Default(bool v) : kind(Kind::Bool), i(v) {}
};

struct FunctionDef;
using Invoke = PyObject* (*)(const FunctionDef&, PyObject* const* args);

struct FunctionDef {
    const char* name = nullptr;
    std::array<const char*, kMaxParams> params{};
    int nparams = 0;
    int arity = 0;  // of the implementation, checked against nparams at start-up
    std::array<Default, kMaxParams> defaults{};
    int ndefaults = 0;
    const char* doc = nullptr;
    Invoke invoke = nullptr;
    const char* file = "";
    int line = 0;
};

namespace detail {

template <auto F>
struct Invoker;

template <class R, class... P, R (*F)(P...)>
struct Invoker<F> {
    static constexpr int arity = sizeof...(P);

    static PyObject* invoke(const FunctionDef& def, PyObject* const* args) {
        return run(def, args, std::index_sequence_for<P...>{});
    }

    template <std::size_t... I>
    static PyObject* run(const FunctionDef& def, PyObject* const* args, std::index_sequence<I...>) {
        std::tuple<typename Param<std::remove_cvref_t<P>>::Holder...> h;
        (Param<std::remove_cvref_t<P>>::convert(std::get<I>(h), args[I]), ...);
        (Param<std::remove_cvref_t<P>>::type_test(std::get<I>(h), args[I], def.params[I]), ...);
        (Param<std::remove_cvref_t<P>>::acquire(std::get<I>(h), args[I]), ...);
        return to_python(F(Param<std::remove_cvref_t<P>>::get(std::get<I>(h))...));
    }
};

// "a/b/c/module.cpp" from a compiler path: the last three components.
constexpr const char* short_path(const char* path) {
    const char* end = path;
    while (*end) ++end;
    const char* p = end;
    int slashes = 0;
    while (p > path) {
        if (p[-1] == '/' && ++slashes == 3) break;
        --p;
    }
    return p;
}

}  // namespace detail

// One table entry: def<impl>("name", {"X", "Y"}, {defaults of the last
// parameters}, "docstring" or nullptr).
template <auto F>
FunctionDef def(const char* name, std::initializer_list<const char*> params, std::initializer_list<Default> defaults = {},
                const char* doc = nullptr, std::source_location where = std::source_location::current()) {
    FunctionDef d;
    d.name = name;
    for (const char* p : params) {
        if (d.nparams < kMaxParams) d.params[d.nparams] = p;
        ++d.nparams;
    }
    for (const Default& v : defaults) {
        if (d.ndefaults < kMaxParams) d.defaults[d.ndefaults] = v;
        ++d.ndefaults;
    }
    d.arity = detail::Invoker<F>::arity;
    d.doc = doc;
    d.invoke = &detail::Invoker<F>::invoke;
    d.file = detail::short_path(where.file_name());
    d.line = static_cast<int>(where.line());
    return d;
}

// ---- the function object -------------------------------------------------------

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* name;      // __name__ and __qualname__
    PyObject* module;    // __module__: the dotted module path
    PyObject* doc;       // __doc__ or None
    PyObject* defaults;  // __defaults__: tuple or None
    PyObject* code;      // __code__; also the traceback entry's code
    PyObject* weakrefs;
    PyObject* params[kMaxParams];  // interned parameter names
};

namespace detail {

inline void raise_argcount(const FunctionDef& def, Py_ssize_t given) {
    const Py_ssize_t required = def.nparams - def.ndefaults;
    Py_ssize_t expected;
    const char* word;
    if (given < required) {
        expected = required;
        word = "at least";
    } else {
        expected = def.nparams;
        word = "at most";
    }
    if (def.ndefaults == 0) word = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name, word,
                 expected, expected == 1 ? "" : "s", given);
}

inline int find_param(const FunctionObject* f, PyObject* key) {
    const int n = f->def->nparams;
    for (int i = 0; i < n; ++i) {
        if (f->params[i] == key) return i;
    }
    for (int i = 0; i < n; ++i) {
        if (PyUnicode_Compare(f->params[i], key) == 0) return i;
    }
    return -1;
}

// Positional and keyword arguments into one slot per parameter (borrowed);
// false with a TypeError set when they do not fit.
inline bool bind(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** slots) {
    const FunctionDef& def = *f->def;
    const int n = def.nparams;
    if (nargs > n) {
        raise_argcount(def, nargs);
        return false;
    }
    for (int i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
                return false;
            }
            const int i = find_param(f, key);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
                return false;
            }
            if (slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, key);
                return false;
            }
            slots[i] = args[nargs + k];
        }
    }
    const int required = n - def.ndefaults;
    for (int i = 0; i < n; ++i) {
        if (slots[i] != nullptr) continue;
        if (i < required) {
            raise_argcount(def, i);
            return false;
        }
        slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
    return true;
}

// The traceback entry of a failed call, named by the function's dotted path.
inline void add_traceback(const FunctionObject* f) {
    PyObject* exc = PyErr_GetRaisedException();
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(f->code), module_globals(), nullptr);
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// The one error path: every C++ failure becomes the Python exception.
inline PyObject* guarded_invoke(const FunctionDef& def, PyObject* const* slots) {
    try {
        return def.invoke(def, slots);
    } catch (const ErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error");
        return nullptr;
    }
}

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* slots[kMaxParams];
    PyObject* result = nullptr;
    if (bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) result = guarded_invoke(*f->def, slots);
    if (result == nullptr) add_traceback(f);
    return result;
}

inline void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->code);
    for (PyObject* p : f->params) Py_XDECREF(p);
    PyObject_Free(self);
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->name, self);
}

inline PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Keyword-only parameters: none (inspect reads this to treat the object as a
// function).
inline PyObject* function_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Pickled by reference: the name, looked up in __module__.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef function_getset[] = {
    {"__kwdefaults__", function_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject g_function_type{};

inline PyTypeObject* function_type() {
    PyTypeObject* t = &g_function_type;
    if (t->tp_flags & Py_TPFLAGS_READY) return t;
    PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t->ob_base = head[0];
    t->tp_name = "zephalux.typed_function";
    t->tp_basicsize = sizeof(FunctionObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                  Py_TPFLAGS_IMMUTABLETYPE;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t->tp_call = PyVectorcall_Call;
    t->tp_dealloc = function_dealloc;
    t->tp_repr = function_repr;
    t->tp_members = function_members;
    t->tp_getset = function_getset;
    t->tp_methods = function_methods;
    t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    if (PyType_Ready(t) < 0) throw_error_set();
    return t;
}

inline Ref make_default(const Default& d) {
    switch (d.kind) {
        case Default::Kind::Float: return py_float(d.f);
        case Default::Kind::Int: return Ref::steal(PyLong_FromLongLong(d.i));
        case Default::Kind::Bool: return Ref::borrow(d.i ? Py_True : Py_False);
        case Default::Kind::None: break;
    }
    return Ref::borrow(Py_None);
}

// The code object: parameters as its arguments (what inspect.signature reads),
// the dotted path as its name (what a traceback shows).
inline Ref make_code(const FunctionDef& def, PyObject* dotted, PyObject* varnames) {
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(def.file, PyUnicode_AsUTF8(dotted), def.line)));
    Ref replace = getattr(empty.get(), "replace");
    Ref argcount = py_int(def.nparams);
    Ref flags = py_int(CO_OPTIMIZED | CO_NEWLOCALS);
    return call(replace.get(), {},
                {{"co_argcount", argcount.get()},
                 {"co_nlocals", argcount.get()},
                 {"co_varnames", varnames},
                 {"co_flags", flags.get()},
                 {"co_qualname", dotted}});
}

}  // namespace detail

// Whether `o` is one of the frame's function objects whose implementation is
// F (a module can then tell its own function from one a caller put in its
// place).
template <auto F>
bool is_function_of(PyObject* o) {
    return Py_TYPE(o) == detail::function_type() &&
           reinterpret_cast<const FunctionObject*>(o)->def->invoke == &detail::Invoker<F>::invoke;
}

// A new function object for one table entry of module `module_path`.
inline Ref make_function(const FunctionDef& def, const char* module_path) {
    if (def.nparams != def.arity || def.nparams > kMaxParams || def.ndefaults > def.nparams) {
        raise_format(PyExc_SystemError, "%s: the table entry does not match its implementation", def.name);
    }
    PyTypeObject* type = detail::function_type();
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(FunctionObject, type)));
    auto* f = reinterpret_cast<FunctionObject*>(self.get());
    f->vectorcall = detail::function_vectorcall;
    f->def = &def;
    f->name = f->module = f->doc = f->defaults = f->code = f->weakrefs = nullptr;
    for (PyObject*& p : f->params) p = nullptr;

    f->name = Ref::steal(PyUnicode_FromString(def.name)).release();
    f->module = Ref::steal(PyUnicode_FromString(module_path)).release();
    f->doc = def.doc ? Ref::steal(PyUnicode_FromString(def.doc)).release() : Ref::borrow(Py_None).release();
    Ref varnames = Ref::steal(PyTuple_New(def.nparams));
    for (int i = 0; i < def.nparams; ++i) {
        f->params[i] = Ref::steal(PyUnicode_InternFromString(def.params[i])).release();
        Py_INCREF(f->params[i]);
        PyTuple_SET_ITEM(varnames.get(), i, f->params[i]);
    }
    if (def.ndefaults == 0) {
        f->defaults = Ref::borrow(Py_None).release();
    } else {
        Ref defaults = Ref::steal(PyTuple_New(def.ndefaults));
        for (int i = 0; i < def.ndefaults; ++i) {
            PyTuple_SET_ITEM(defaults.get(), i, detail::make_default(def.defaults[i]).release());
        }
        f->defaults = defaults.release();
    }
    Ref dotted = Ref::steal(PyUnicode_FromFormat("%s.%s", module_path, def.name));
    f->code = detail::make_code(def, dotted.get(), varnames.get()).release();
    return self;
}

}  // namespace zx::typed
