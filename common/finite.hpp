// Finiteness of float64 values, by the exponent bits: NaN and both infinities
// have all exponent bits set. Pure C++.
#pragma once

#include <cstdint>
#include <cstring>

namespace zx {

inline bool is_finite(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

// Index of the first non-finite value among count values, or count when all are
// finite (a count of 0 or less checks nothing).
inline std::int64_t first_non_finite(const double* values, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        if (!is_finite(values[i])) return i;
    }
    return count < 0 ? 0 : count;
}

}  // namespace zx
