// Result and work arrays a call creates through NumPy: np.empty / np.zeros /
// np.full (looked up through `np` now) with the element type's dtype, handed to the
// kernels as one C-contiguous block of the requested shape.
//
// With NumPy's own makers the block is the array's memory. Whatever `np`
// hands back is checked before anything is written: an array smaller than
// requested on some axis is refused with IndexError, and one of another
// layout or a larger shape is filled through a work block (starting as a
// fresh array of the maker: zeros, or the fill value) that finish() copies
// back through the array's strides.
#pragma once

#include "common/typed/buffer.hpp"
#include "common/typed/core.hpp"
#include "common/typed/strided.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace zx::typed {

// The NumPy dtype attribute of a C element type (np.float64, np.int64, ...).
template <class T>
constexpr const char* numpy_dtype() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool_";
    } else if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "no NumPy dtype for this float");
        return sizeof(T) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    } else {
        return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    }
}

// np.<maker>(shape, dtype=...) of element type E (a ZX_TYPED_ELEMENT) and N
// dimensions, held as a writable typed view; data() is the C-contiguous block
// of the requested shape that the kernels fill.
template <class E, int N>
class NewArray {
public:
    using T = typename E::type;

    // `dtype` names the np attribute passed as dtype= (np.intp, say, for an
    // element type that is the platform's pointer-sized integer).
    explicit NewArray(const Py_ssize_t (&shape)[N], const char* maker = "empty",
                      const char* dtype = numpy_dtype<T>())
        : NewArray(shape, maker, Ref(), T{}, dtype) {}

    // np.full(shape, fill, dtype=...).
    NewArray(const Py_ssize_t (&shape)[N], T fill, const char* dtype = numpy_dtype<T>())
        : NewArray(shape, "full", fill_object(fill), fill, dtype) {}

    // np.<maker>(shape[, fill], dtype=...) whose fresh elements all hold
    // `initial` (a work block starts out the same).
    NewArray(const Py_ssize_t (&shape)[N], const char* maker, Ref fill, T initial, const char* dtype) {
        static_assert(N >= 1, "at least one dimension");
        view_ = np_make(maker, shape, N, dtype, fill.get());
        bool exact = true;
        for (int k = 0; k < N; ++k) {
            // NumPy refuses negative sizes itself; a replaced maker that did not
            // is refused the same way.
            if (shape[k] < 0) value_error("negative dimensions are not allowed");
            if (view_.shape(k) < shape[k]) {
                raise_format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", k);
            }
            exact = exact && view_.shape(k) == shape[k];
            shape_[k] = shape[k];
        }
        const Strided<T, N>& s = view_.strided();
        if (exact && s.c_contiguous_aligned()) {
            data_ = reinterpret_cast<T*>(s.data);
        } else {
            work_.assign(static_cast<std::size_t>(size()), initial);
            data_ = work_.data();
        }
    }

    T* data() const { return data_; }

    // The block as a strided view, for kernels that walk strides.
    Strided<T, N> block() const {
        Strided<T, N> b;
        b.data = reinterpret_cast<char*>(data_);
        std::ptrdiff_t stride = sizeof(T);
        for (int k = N - 1; k >= 0; --k) {
            b.shape[k] = shape_[k];
            b.strides[k] = stride;
            stride *= shape_[k];
        }
        return b;
    }

    // The array, after the work block (if one was used) has been copied into
    // its leading elements through its strides.
    Ref finish() {
        if (!work_.empty()) copy_back();
        return view_.object();
    }

private:
    static Ref fill_object(T fill) {
        if constexpr (std::is_floating_point_v<T>) return py_float(static_cast<double>(fill));
        else return Ref::steal(PyLong_FromLongLong(static_cast<long long>(fill)));
    }

    std::ptrdiff_t size() const {
        std::ptrdiff_t n = 1;
        for (int k = 0; k < N; ++k) n *= shape_[k];
        return n;
    }

    // Row-major walk of the requested shape: an index over the outer axes,
    // the last axis copied in one run.
    void copy_back() const {
        const Strided<T, N>& s = view_.strided();
        const std::ptrdiff_t inner = shape_[N - 1];
        const T* from = work_.data();
        std::ptrdiff_t index[N] = {};
        for (std::ptrdiff_t done = 0; done < static_cast<std::ptrdiff_t>(work_.size()); done += inner) {
            char* row = s.data;
            for (int k = 0; k < N - 1; ++k) row += index[k] * s.strides[k];
            for (std::ptrdiff_t j = 0; j < inner; ++j) std::memcpy(row + j * s.strides[N - 1], from++, sizeof(T));
            for (int k = N - 2; k >= 0 && ++index[k] == shape_[k]; --k) index[k] = 0;
        }
    }

    View<E, N, Access::Writable> view_;
    std::ptrdiff_t shape_[N] = {};
    std::vector<T> work_;
    T* data_ = nullptr;
};

}  // namespace zx::typed
