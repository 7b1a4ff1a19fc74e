// Typed array views through the buffer protocol: exact element type (under the
// module's element-type name), exact number of dimensions, any strides, read
// in place. A writable view is requested only where a function writes into
// the array, so a read-only array is refused there with NumPy's own error.
#pragma once

#include "common/typed/core.hpp"
#include "common/typed/strided.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace zx::typed {

// An element type as the module names it in its buffer messages:
//   ZX_TYPED_ELEMENT(DTYPE_t, double);
#define ZX_TYPED_ELEMENT(NAME, CTYPE)                  \
    struct NAME {                                      \
        using type = CTYPE;                            \
        static constexpr const char* label = #NAME;    \
    }

namespace detail {


constexpr bool kLittleEndian = std::endian::native == std::endian::little;

struct FormatCode {
    char code;
    const char* c_name;
    int native_size;
    int standard_size;  // 0: no standard size
    char kind;          // 'f' float, 'i' signed, 'u' unsigned, 'b' bool, '?' other
};

inline const FormatCode* find_code(char c) {
    static const FormatCode codes[] = {
        {'b', "signed char", sizeof(signed char), 1, 'i'},
        {'B', "unsigned char", sizeof(unsigned char), 1, 'u'},
        {'h', "short", sizeof(short), 2, 'i'},
        {'H', "unsigned short", sizeof(unsigned short), 2, 'u'},
        {'i', "int", sizeof(int), 4, 'i'},
        {'I', "unsigned int", sizeof(unsigned int), 4, 'u'},
        {'l', "long", sizeof(long), 4, 'i'},
        {'L', "unsigned long", sizeof(unsigned long), 4, 'u'},
        {'q', "long long", sizeof(long long), 8, 'i'},
        {'Q', "unsigned long long", sizeof(unsigned long long), 8, 'u'},
        {'n', "Py_ssize_t", sizeof(Py_ssize_t), 0, 'i'},
        {'N', "size_t", sizeof(size_t), 0, 'u'},
        {'e', "half", 2, 2, 'f'},
        {'f', "float", sizeof(float), 4, 'f'},
        {'d', "double", sizeof(double), 8, 'f'},
        {'g', "long double", sizeof(long double), 0, 'f'},
        {'?', "bool", sizeof(bool), 1, 'b'},
        {'O', "Python object", sizeof(PyObject*), 0, '?'},
    };
    for (const FormatCode& f : codes) {
        if (f.code == c) return &f;
    }
    return nullptr;
}

template <class T>
constexpr char kind_of() {
    if constexpr (std::is_same_v<T, bool>) return 'b';
    else if constexpr (std::is_floating_point_v<T>) return 'f';
    else if constexpr (std::is_signed_v<T>) return 'i';
    else return 'u';
}

// Whether a buffer format describes exactly one native-order T; `got` receives
// the description of what the buffer holds for the mismatch message.
template <class T>
bool format_matches(const char* format, Py_ssize_t itemsize, std::string& got) {
    const char* f = format ? format : "B";
    bool standard = false;
    bool foreign = false;  // non-native byte order
    switch (*f) {
        case '@': case '^': ++f; break;
        case '=': standard = true; ++f; break;
        case '<': standard = true; foreign = !kLittleEndian; ++f; break;
        case '>': case '!': standard = true; foreign = kLittleEndian; ++f; break;
        default: break;
    }
    const FormatCode* code = (f[0] != '\0' && f[1] == '\0') ? find_code(f[0]) : nullptr;
    // Built by appending: GCC 12 mistakes the chained operator+ form for an
    // overlapping copy (-Wrestrict).
    got.clear();
    if (code == nullptr) {
        got.append("'").append(format ? format : "").append("'");
        return false;
    }
    if (foreign) got.append(kLittleEndian ? "big-endian " : "little-endian ");
    if (code->kind == '?') {
        got.append(code->c_name);
    } else {
        got.append("'").append(code->c_name).append("'");
    }
    const int size = standard ? code->standard_size : code->native_size;
    return !foreign && code->kind == kind_of<T>() && size == static_cast<int>(sizeof(T)) &&
           itemsize == static_cast<Py_ssize_t>(sizeof(T));
}

}  // namespace detail

inline bool is_ndarray(PyObject* o) { return PyObject_TypeCheck(o, detail::g_ndarray); }

// The argument type test of a typed array parameter.
inline void require_ndarray_argument(PyObject* o, const char* param) {
    if (!is_ndarray(o)) {
        raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                     detail::g_ndarray->tp_name, Py_TYPE(o)->tp_name);
    }
}

enum class Access { ReadOnly, Writable };

// A typed N-dimensional view of element type E (a ZX_TYPED_ELEMENT) over an
// array's buffer. Holds the buffer (released on every path) and, for typed
// locals, the array itself.
template <class E, int N, Access A = Access::ReadOnly>
class View {
public:
    using element = E;
    using T = typename E::type;
    static constexpr int ndim = N;

    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { release(); }

    // Takes the buffer of `obj` and checks the number of dimensions, then the
    // element type. `obj` must be an ndarray (tested by the caller).
    void acquire(PyObject* obj) {
        release();
        int flags = PyBUF_FORMAT | PyBUF_STRIDES;
        if constexpr (A == Access::Writable) flags |= PyBUF_WRITABLE;
        if (PyObject_GetBuffer(obj, &buf_, flags) < 0) throw_error_set();
        held_ = true;
        if (buf_.ndim != N) {
            raise_format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", N,
                         buf_.ndim);
        }
        std::string got;
        if (!detail::format_matches<T>(buf_.format, buf_.itemsize, got)) {
            raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", E::label, "'",
                         got.c_str());
        }
        fill_view();
    }

    // Takes the buffer only when it already fits (an ndarray of the right
    // dimensions and element type); no error is left behind otherwise.
    bool try_acquire(PyObject* obj) {
        release();
        if (!is_ndarray(obj)) return false;
        int flags = PyBUF_FORMAT | PyBUF_STRIDES;
        if constexpr (A == Access::Writable) flags |= PyBUF_WRITABLE;
        if (PyObject_GetBuffer(obj, &buf_, flags) < 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        std::string got;
        if (buf_.ndim != N || !detail::format_matches<T>(buf_.format, buf_.itemsize, got)) {
            release();
            return false;
        }
        fill_view();
        return true;
    }

    // A typed local: assigning a new value re-checks it. A non-array raises
    // TypeError; the buffer checks follow.
    View& operator=(Ref value) {
        if (!is_ndarray(value.get())) {
            raise_format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(value.get())->tp_name,
                         detail::g_ndarray->tp_name);
        }
        acquire(value.get());
        object_ = std::move(value);
        return *this;
    }

    void release() {
        if (held_) {
            PyBuffer_Release(&buf_);
            held_ = false;
        }
    }

    // The array held by a typed local (a new reference for returning it).
    Ref object() const { return object_; }

    // The object whose buffer is held (borrowed; null when none is held): a
    // typed parameter's own argument.
    PyObject* source() const { return held_ ? buf_.obj : nullptr; }

    Py_ssize_t shape(int k) const { return view_.shape[k]; }
    const Strided<T, N>& strided() const { return view_; }

    template <class... I>
    T operator()(I... index) const {
        return view_.get(index...);
    }

private:
    void fill_view() {
        view_.data = static_cast<char*>(buf_.buf);
        for (int k = 0; k < N; ++k) {
            view_.shape[k] = buf_.shape[k];
            view_.strides[k] = buf_.strides ? buf_.strides[k] : 0;
        }
    }

    Py_buffer buf_{};
    bool held_ = false;
    Strided<T, N> view_{};
    Ref object_;
};

}  // namespace zx::typed
