// Scratch storage whose size comes from caller sizes (n^2 matrices, n^3
// derivative tables). The size is checked before anything is allocated: a
// count whose bytes cannot be addressed is refused with std::bad_alloc, exactly
// like an allocation the system cannot satisfy, so both reach Python as
// MemoryError (on a worker thread through parallel_for_rows' error path).
// Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

namespace zx {

// Largest element count of `element_size`-byte elements that one allocation may hold.
inline std::size_t max_elements(std::size_t element_size) {
    return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / element_size;
}

// Product of non-negative sizes as an element count; std::bad_alloc when it
// exceeds what one allocation of `element_size`-byte elements can address.
inline std::size_t checked_elements(std::initializer_list<std::int64_t> factors,
                                    std::size_t element_size = sizeof(double)) {
    const std::size_t limit = max_elements(element_size);
    std::size_t count = 1;
    for (std::int64_t f : factors) {
        if (f <= 0) return 0;
        const std::size_t uf = static_cast<std::size_t>(f);
        if (uf > limit || count > limit / uf) throw std::bad_alloc();
        count *= uf;
    }
    return count;
}

// Sum of element counts, with the same limit.
inline std::size_t checked_total(std::initializer_list<std::size_t> counts,
                                 std::size_t element_size = sizeof(double)) {
    const std::size_t limit = max_elements(element_size);
    std::size_t total = 0;
    for (std::size_t c : counts) {
        if (c > limit - total) throw std::bad_alloc();
        total += c;
    }
    return total;
}

// An uninitialised array of `count` elements owned by one caller (one block of
// samples, one worker). Pages are not touched by the allocation itself.
template <class T>
class ScratchArray {
public:
    ScratchArray() = default;
    explicit ScratchArray(std::size_t count)
        : data_(count > 0 ? new T[count] : nullptr), size_(count) {}

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

}  // namespace zx
