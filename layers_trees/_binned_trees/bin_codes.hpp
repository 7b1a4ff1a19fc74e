// The bin codes a fit reads: a private row-major copy of X taken before the
// build, in the narrowest unsigned type that holds every code (one byte for
// the usual 255 bins). Each caller value is read once, checked and stored as
// that one read; the build follows the copy only, so every code it uses to
// address a histogram is one that passed the range check, whatever other
// threads do to the caller's array meanwhile. Knows no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <variant>

#include "common/caller_memory.hpp"

namespace zx::binned_trees {

// The largest bin code a fit accepts: histograms have 1 + code slots and node
// arithmetic is 32-bit.
inline constexpr std::int32_t kMaxBinCode = 2147483646;

// A row-major matrix of bin codes of element type Code, every code in
// 0 ... max_code (max_code <= kMaxBinCode).
template <class Code>
struct BinCodes {
    using code_type = Code;
    std::unique_ptr<Code[]> data;
    std::int64_t n_rows = 0;
    std::int64_t n_features = 0;
    std::int64_t max_code = 0;

    Code at(std::int64_t row, std::int64_t feature) const {
        return data[static_cast<std::size_t>(row * n_features + feature)];
    }
    const Code* row(std::int64_t r) const { return data.get() + r * n_features; }
};

using AnyBinCodes = std::variant<BinCodes<std::uint8_t>, BinCodes<std::uint16_t>, BinCodes<std::uint32_t>>;

namespace detail {

// Copies `count` codes into a new array of Code, reading each source value
// once. Returns false when a value read lies outside 0 ... kMaxBinCode
// (`bad` set) or above the largest value Code holds; the copy is then
// incomplete and must not be used.
template <class Code>
bool copy_codes(const std::int32_t* src, std::size_t count, BinCodes<Code>& out, bool& bad) {
    out.data.reset(count > 0 ? new Code[count] : nullptr);
    constexpr std::int64_t limit = std::min<std::int64_t>(kMaxBinCode, std::numeric_limits<Code>::max());
    Code* dst = out.data.get();
    std::int32_t lo = 0, hi = 0;
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t stop = std::min(count, start + kBlock);
        for (std::size_t i = start; i < stop; ++i) {
            const std::int32_t v = zx::read_once(src + i);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            dst[i] = static_cast<Code>(v);
        }
        // Checked per block, so an early bad value ends a large copy early.
        if (lo < 0 || hi > kMaxBinCode) {
            bad = true;
            return false;
        }
        if (hi > limit) return false;
    }
    out.max_code = hi;
    return true;
}

// One attempt at the copy in codes of type Code: true when every code fits.
template <class Code>
bool copy_codes_as(const std::int32_t* src, std::int64_t n_rows, std::int64_t n_features, AnyBinCodes& out,
                   bool& bad) {
    BinCodes<Code> c{nullptr, n_rows, n_features, 0};
    const std::size_t count = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_features);
    if (!copy_codes(src, count, c, bad)) return false;
    out = std::move(c);
    return true;
}

}  // namespace detail

// Takes the private copy of the `n_rows` x `n_features` codes at `src`
// (row-major) into `out`, in the narrowest code type that holds them; returns
// false when a code lies outside 0 ... kMaxBinCode. Each attempt reads every
// value it stores once and checks it, so the copy that is kept holds only
// checked codes. std::bad_alloc when the copy cannot be allocated.
inline bool snapshot_bin_codes(const std::int32_t* src, std::int64_t n_rows, std::int64_t n_features,
                               AnyBinCodes& out) {
    bool bad = false;
    if (detail::copy_codes_as<std::uint8_t>(src, n_rows, n_features, out, bad)) return true;
    if (bad) return false;
    if (detail::copy_codes_as<std::uint16_t>(src, n_rows, n_features, out, bad)) return true;
    if (bad) return false;
    return detail::copy_codes_as<std::uint32_t>(src, n_rows, n_features, out, bad);
}

}  // namespace zx::binned_trees
