// Finiteness of float64 values, by the exponent bits: NaN and both infinities
// have all exponent bits set. Pure C++.
#pragma once

#include <cstdint>
#include <cstring>

namespace zx {

// The bits of a float64 value, and the value of 64 bits.
inline std::uint64_t bits_of(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline double from_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline bool is_finite(double v) { return (bits_of(v) & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL; }

// The exponent carry of a value: its exponent field plus one, which carries
// into the sign bit only when the field is all ones. OR-ed over many values,
// the sign bit says whether one of them is not finite; the test has no
// branch, so loops over it vectorise.
inline constexpr std::uint64_t kExponentField = 0x7ff0000000000000ULL;
inline constexpr std::uint64_t kExponentOne = 0x0010000000000000ULL;

inline std::uint64_t exponent_carry(double v) { return (bits_of(v) & kExponentField) + kExponentOne; }

inline bool carries_all_finite(std::uint64_t carry) { return (carry >> 63) == 0; }

// Index of the first non-finite value among count values, or count when all are
// finite (a count of 0 or less checks nothing). Whole blocks are tested by
// their exponent carries; the block holding the first non-finite value is
// then searched in order.
inline std::int64_t first_non_finite(const double* values, std::int64_t count) {
    constexpr std::int64_t kBlock = 32;
    std::int64_t start = 0;
    for (; start + kBlock <= count; start += kBlock) {
        std::uint64_t carry = 0;
        for (std::int64_t i = start; i < start + kBlock; ++i) carry |= exponent_carry(values[i]);
        if (!carries_all_finite(carry)) break;
    }
    for (std::int64_t i = start; i < count; ++i) {
        if (!is_finite(values[i])) return i;
    }
    return count < 0 ? 0 : count;
}

}  // namespace zx
