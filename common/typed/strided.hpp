// Strided element access for the kernels of the typed-buffer modules: a data
// pointer, a shape and byte strides of any sign, alignment or size (zero
// included). Loads and stores go through memcpy, so an unaligned array is read
// and written safely; on x86-64 they compile to plain moves. Knows no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zx::typed {

template <class T, int N>
struct Strided {
    char* data = nullptr;
    std::ptrdiff_t shape[N] = {};
    std::ptrdiff_t strides[N] = {};  // in bytes

    template <class... I>
    char* address(I... index) const {
        static_assert(sizeof...(I) == N, "one index per dimension");
        const std::ptrdiff_t idx[N] = {static_cast<std::ptrdiff_t>(index)...};
        char* p = data;
        for (int k = 0; k < N; ++k) p += idx[k] * strides[k];
        return p;
    }

    template <class... I>
    T get(I... index) const {
        T v;
        std::memcpy(&v, address(index...), sizeof v);
        return v;
    }

    template <class... I>
    void set(T v, I... index) const {
        std::memcpy(address(index...), &v, sizeof v);
    }

    // Row i of a matrix as a one-dimensional view.
    Strided<T, 1> row(std::ptrdiff_t i) const
        requires(N == 2)
    {
        Strided<T, 1> r;
        r.data = data + i * strides[0];
        r.shape[0] = shape[1];
        r.strides[0] = strides[1];
        return r;
    }

    std::ptrdiff_t size() const {
        std::ptrdiff_t n = 1;
        for (int k = 0; k < N; ++k) n *= shape[k];
        return n;
    }

    // True when the elements are laid out C-contiguously and aligned for T, so
    // a kernel may use the data as a plain T array.
    bool c_contiguous_aligned() const {
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) return false;
        std::ptrdiff_t expect = sizeof(T);
        for (int k = N - 1; k >= 0; --k) {
            if (shape[k] != 1 && strides[k] != expect) return false;
            expect *= shape[k];
        }
        return true;
    }
};

}  // namespace zx::typed
