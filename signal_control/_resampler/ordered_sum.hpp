// The running sum s + x[0] + x[1] + ... + x[n-1], one rounded addition at a
// time in index order, bit for bit, without waiting for each addition before
// starting the next. Knows no Python.
//
// While the running sum stays inside one binade [2^e, 2^(e+1)) and the
// addends are not negative, each addition rounds to the grid of spacing
// u = 2^(e-52): s + x becomes s + round_u(x), where round_u(x) is x rounded to
// the nearest multiple of u. That increment does not depend on s unless s + x
// falls exactly halfway between two grid points (a tie, broken toward an even
// multiple of u and so by the parity of the running sum). It is computed as
// (2^e + x) - 2^e (a subtraction of two grid points of the binade, hence
// exact), and a tie shows as |x - increment| = u/2 (no other addend comes that
// far from its increment). Multiples of u below 2^(e+1) add exactly in any
// order, so the increments of a block are summed in parallel lanes, and a
// block's lanes need nothing from the blocks before it but the binade. A block
// is taken at once when no addend is negative, none is a tie, and
// s + (sum of the increments) is below 2^(e+1): the running sum after the
// block is then exactly that value.
//
// An addend that takes the sum out of the binade makes the increments' sum
// reach 2^(e+1) - s, and a NaN or infinite addend makes it NaN or infinite:
// such a block is split in halves, each tried again, down to kLeastBlock
// addends. A block with a tie or a negative addend, one that cannot be split
// further, and every block while the running sum is zero, subnormal, tiny,
// negative, huge or not finite, is added one element at a time.
//
// The lanes are as wide as the processor allows (8, 4 or 2 doubles), chosen
// once at run time; the result does not depend on the width.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZX_RESAMPLE_X86 1
#endif

namespace zx::resample {

// How the addends are taken: as they are, or with every value below zero
// counted as +0.0 (NaN and -0.0 kept).
enum class Addends { AsIs, ClampedAtZero };

inline constexpr std::ptrdiff_t kSumBlock = 512;
inline constexpr std::ptrdiff_t kLeastBlock = 64;

namespace detail {

template <Addends A>
inline double addend(double v) {
    if constexpr (A == Addends::ClampedAtZero) return v < 0.0 ? 0.0 : v;
    return v;
}

template <Addends A>
inline double add_one_at_a_time(double s, const double* x, std::ptrdiff_t count) {
    for (std::ptrdiff_t i = 0; i < count; ++i) s += addend<A>(x[i]);
    return s;
}

// The binade [low, high) = [2^e, 2^(e+1)) of a running sum s and half its
// grid step, u/2. False when s is not normal and positive, is below 2^-959
// (half a step would not be a normal number) or is 2^1023 or more (2^(e+1)
// would not be finite).
struct Grid {
    double low;
    double high;
    double half_step;
};

inline bool grid_of(double s, Grid& g) {
    const std::uint64_t biased = std::bit_cast<std::uint64_t>(s) >> 52;  // the sign bit included
    if (biased < 64 || biased > 2045) return false;
    g.low = std::bit_cast<double>(biased << 52);
    g.high = g.low * 2.0;
    g.half_step = g.low * 0x1p-53;
    return true;
}

// A block's increments on a grid: their sum, and whether an addend was a tie
// or negative.
struct BlockSums {
    double sum;
    bool refused;
};

// The addends past the last full vector, one by one.
template <Addends A>
inline void scalar_rest(const double* x, std::ptrdiff_t from, std::ptrdiff_t count, const Grid& g, BlockSums& b) {
    for (std::ptrdiff_t i = from; i < count; ++i) {
        const double v = addend<A>(x[i]);
        const double r = (g.low + v) - g.low;
        const double d = v - r;
        b.refused = b.refused || d == g.half_step || d == -g.half_step || v < 0.0;
        b.sum += r;
    }
}

// W doubles and W 64-bit flags (all bits set or clear) side by side.
template <int W>
struct Lanes;
template <>
struct Lanes<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef std::int64_t F __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef std::int64_t F __attribute__((vector_size(32)));
};

// One block in W lanes, four vectors in flight; per lane the increments' sum,
// the largest |x - increment| and, for addends taken as they are, the
// smallest addend.
template <int W, Addends A>
[[gnu::always_inline]] inline BlockSums block_sums_lanes(const double* x, std::ptrdiff_t count, const Grid& g) {
    using V = typename Lanes<W>::V;
    using F = typename Lanes<W>::F;
    const V zero = V{};
    const V low = zero + g.low;
    const F magnitude = F{} + 0x7fffffffffffffff;
    V acc[4] = {zero, zero, zero, zero};
    V widest[4] = {zero, zero, zero, zero};
    V smallest[4] = {zero, zero, zero, zero};
    std::ptrdiff_t i = 0;
    for (; i + 4 * W <= count; i += 4 * W) {
        for (int k = 0; k < 4; ++k) {
            V v;
            __builtin_memcpy(&v, x + i + k * W, sizeof v);
            if constexpr (A == Addends::ClampedAtZero) v = zero > v ? zero : v;
            if constexpr (A == Addends::AsIs) smallest[k] = v < smallest[k] ? v : smallest[k];
            const V r = (low + v) - low;
            const V d = (V)((F)(v - r) & magnitude);
            widest[k] = d > widest[k] ? d : widest[k];
            acc[k] += r;
        }
    }
    BlockSums b{0.0, false};
    scalar_rest<A>(x, i, count, g, b);
    const V sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (int l = 0; l < W; ++l) {
        for (int k = 0; k < 4; ++k) b.refused = b.refused || widest[k][l] >= g.half_step || smallest[k][l] < 0.0;
        b.sum += sum[l];
    }
    return b;
}

#ifdef ZX_RESAMPLE_X86
// vmaxpd, vminpd and vrangepd on every lane. (The zero-masked forms with all
// lanes selected are the plain instructions; the unmasked intrinsics trip
// GCC 12's -Wmaybe-uninitialized.)
constexpr __mmask8 kAllLanes = 0xff;
constexpr std::ptrdiff_t kPrefetchAhead = 512;  // addends

[[gnu::target("avx512f")]] inline __m512d max(__m512d a, __m512d b) { return _mm512_maskz_max_pd(kAllLanes, a, b); }
[[gnu::target("avx512f")]] inline __m512d min(__m512d a, __m512d b) { return _mm512_maskz_min_pd(kAllLanes, a, b); }

// max(|a|, |b|)
[[gnu::target("avx512f,avx512dq")]] inline __m512d larger_magnitude(__m512d a, __m512d b) {
    return _mm512_maskz_range_pd(kAllLanes, a, b, 0x0B);
}

// The same block in AVX-512, with instructions that do two steps at once:
// vmaxpd(0, x) is the clamp (it returns its second operand for NaN and for
// -0.0) and vrangepd keeps the larger magnitude.
template <Addends A>
[[gnu::target("avx512f,avx512dq")]] inline BlockSums block_sums_avx512(const double* x, std::ptrdiff_t count,
                                                                       const Grid& g) {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d low = _mm512_set1_pd(g.low);
    __m512d acc[4] = {zero, zero, zero, zero};
    __m512d widest[4] = {zero, zero, zero, zero};
    __m512d smallest[4] = {zero, zero, zero, zero};
    std::ptrdiff_t i = 0;
    for (; i + 32 <= count; i += 32) {
        for (int k = 0; k < 4; ++k) {
            // Four kilobytes ahead (a prefetch past the end of x is harmless):
            // the loads then overlap the arithmetic.
            _mm_prefetch(reinterpret_cast<const char*>(x + i + kPrefetchAhead + 8 * k), _MM_HINT_T0);
            __m512d v = _mm512_loadu_pd(x + i + 8 * k);
            if constexpr (A == Addends::ClampedAtZero) v = max(zero, v);
            if constexpr (A == Addends::AsIs) smallest[k] = min(v, smallest[k]);
            const __m512d r = _mm512_sub_pd(_mm512_add_pd(low, v), low);
            widest[k] = larger_magnitude(widest[k], _mm512_sub_pd(v, r));
            acc[k] = _mm512_add_pd(acc[k], r);
        }
    }
    BlockSums b{0.0, false};
    scalar_rest<A>(x, i, count, g, b);
    alignas(64) double sums[8], wides[8], smalls[8];
    _mm512_store_pd(sums, _mm512_add_pd(_mm512_add_pd(acc[0], acc[1]), _mm512_add_pd(acc[2], acc[3])));
    _mm512_store_pd(wides, max(max(widest[0], widest[1]), max(widest[2], widest[3])));
    _mm512_store_pd(smalls, min(min(smallest[0], smallest[1]), min(smallest[2], smallest[3])));
    for (int l = 0; l < 8; ++l) {
        b.refused = b.refused || wides[l] >= g.half_step || smalls[l] < 0.0;
        b.sum += sums[l];
    }
    return b;
}
#endif

// The range x[0..count) added to s: block by block, each taken at once, split
// or added one element at a time (see the top of this file). The grid is that
// of the running sum, which an accepted block keeps inside its binade; it is
// taken again after every block added one at a time.
template <Addends A, BlockSums (*Sums)(const double*, std::ptrdiff_t, const Grid&)>
[[gnu::always_inline]] inline double add_range(double s, const double* x, std::ptrdiff_t count) {
    struct Pending {
        std::ptrdiff_t first, length;
    };
    Pending stack[16];  // halves still to do, most recent on top
    Grid g{};
    bool on_grid = grid_of(s, g);
    for (std::ptrdiff_t start = 0; start < count; start += kSumBlock) {
        int top = 0;
        stack[top++] = {start, std::min(kSumBlock, count - start)};
        while (top > 0) {
            const Pending p = stack[--top];
            if (on_grid) {
                const BlockSums b = Sums(x + p.first, p.length, g);
                if (!b.refused) {
                    const double end = s + b.sum;
                    if (end < g.high) {
                        s = end;
                        continue;
                    }
                    if (p.length > kLeastBlock) {
                        const std::ptrdiff_t half = p.length / 2;
                        stack[top++] = {p.first + half, p.length - half};
                        stack[top++] = {p.first, half};
                        continue;
                    }
                }
            }
            s = add_one_at_a_time<A>(s, x + p.first, p.length);
            on_grid = grid_of(s, g);
        }
    }
    return s;
}

template <Addends A>
inline BlockSums block_sums_sse2(const double* x, std::ptrdiff_t count, const Grid& g) {
    return block_sums_lanes<2, A>(x, count, g);
}

#ifdef ZX_RESAMPLE_X86
template <Addends A>
[[gnu::target("avx2")]] inline BlockSums block_sums_avx2(const double* x, std::ptrdiff_t count, const Grid& g) {
    return block_sums_lanes<4, A>(x, count, g);
}

template <Addends A>
[[gnu::target("avx512f,avx512dq")]] inline double add_in_order_avx512(double s, const double* x,
                                                                      std::ptrdiff_t count) {
    return add_range<A, block_sums_avx512<A>>(s, x, count);
}

template <Addends A>
[[gnu::target("avx2")]] inline double add_in_order_avx2(double s, const double* x, std::ptrdiff_t count) {
    return add_range<A, block_sums_avx2<A>>(s, x, count);
}

// 8 with AVX-512 (F and DQ), 4 with AVX2, else 2.
inline int lane_width() {
    static const int width = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") ? 8
                             : __builtin_cpu_supports("avx2")                                       ? 4
                                                                                                    : 2;
    return width;
}
#endif

}  // namespace detail

// s + x[0] + ... + x[count-1] (each addend taken as A says), every addition
// rounded in index order.
template <Addends A>
double add_in_order(double s, const double* x, std::ptrdiff_t count) {
#ifdef ZX_RESAMPLE_X86
    switch (detail::lane_width()) {
        case 8: return detail::add_in_order_avx512<A>(s, x, count);
        case 4: return detail::add_in_order_avx2<A>(s, x, count);
        default: break;
    }
#endif
    return detail::add_range<A, detail::block_sums_sse2<A>>(s, x, count);
}

}  // namespace zx::resample
