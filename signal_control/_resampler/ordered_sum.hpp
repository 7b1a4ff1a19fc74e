// The running sum s + x[0] + x[1] + ... + x[n-1], one rounded addition at a
// time in index order, bit for bit, without waiting for each addition before
// starting the next. Knows no Python.
//
// While the running sum stays inside one binade [2^e, 2^(e+1)) and the
// addends are not negative, each addition rounds to the grid of spacing
// u = 2^(e-52): s + x becomes s + round_u(x), where round_u(x) is x rounded to
// the nearest multiple of u. That increment does not depend on s unless s + x
// falls exactly halfway between two grid points (a tie, broken toward an even
// multiple of u and so by the parity of the running sum), so it equals
// (s0 + x) - s0 for the block's first sum s0 (a subtraction of two grid points
// of one binade, hence exact), and a tie shows as |x - increment| = u/2 (no
// other addend comes that far from its increment). Multiples of u below
// 2^(e+1) add exactly in any order, so the increments of a block are summed in
// parallel lanes. A block is taken at once when no addend is negative, none is
// a tie, and s0 + (sum of the increments) is below 2^(e+1): the running sum
// after the block is then exactly that value.
//
// An addend that leaves the binade makes its own increment, and so the sum,
// reach 2^(e+1); a NaN or infinite addend makes the sum NaN or infinite. Such a
// block is split in halves, each tried again, down to kLeastBlock addends. A
// block with a tie or a negative addend, and one whose first sum is zero,
// subnormal, tiny, negative, huge or not finite, is added one element at a
// time.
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

enum class Block { Taken, Split, OneByOne };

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

// The grid of a block's first sum s: 2^(e+1) and half a step, u/2. False when
// s is not normal and positive, is below 2^-960 (half a step would not be a
// normal number) or is 2^1022 or more (2^(e+1) would not be finite).
struct Grid {
    double high;
    double half_step;
};

inline bool grid_of(double s, Grid& g) {
    const std::uint64_t biased = std::bit_cast<std::uint64_t>(s) >> 52;  // the sign bit included
    if (biased < 64 || biased > 2045) return false;
    const double low = std::bit_cast<double>(biased << 52);  // 2^e
    g.high = low * 2.0;
    g.half_step = low * 0x1p-53;
    return true;
}

// The addends past the last full vector, one by one: their increments are
// added to `tail`; true when one of them is a tie or negative.
template <Addends A>
inline bool scalar_rest(double s, const double* x, std::ptrdiff_t from, std::ptrdiff_t count, double half_step,
                        double& tail) {
    bool refused = false;
    for (std::ptrdiff_t i = from; i < count; ++i) {
        const double v = addend<A>(x[i]);
        const double r = (s + v) - s;
        const double d = v - r;
        refused = refused || d == half_step || d == -half_step || v < 0.0;
        tail += r;
    }
    return refused;
}

// The verdict on a block from its increments' exact total (when not refused).
inline Block conclude(double& s, double total, bool refused, const Grid& g) {
    if (refused) return Block::OneByOne;
    const double end = s + total;
    if (!(end < g.high)) return Block::Split;
    s = end;
    return Block::Taken;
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
[[gnu::always_inline]] inline Block add_block_lanes(double& s, const double* x, std::ptrdiff_t count) {
    Grid g;
    if (!grid_of(s, g)) return Block::OneByOne;
    using V = typename Lanes<W>::V;
    using F = typename Lanes<W>::F;
    const V zero = V{};
    const V s0 = zero + s;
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
            const V r = (s0 + v) - s0;
            const V d = (V)((F)(v - r) & magnitude);
            widest[k] = d > widest[k] ? d : widest[k];
            acc[k] += r;
        }
    }
    double total = 0.0;
    bool refused = scalar_rest<A>(s, x, i, count, g.half_step, total);
    const V sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (int l = 0; l < W; ++l) {
        for (int k = 0; k < 4; ++k) refused = refused || widest[k][l] >= g.half_step || smallest[k][l] < 0.0;
        total += sum[l];
    }
    return conclude(s, total, refused, g);
}

#ifdef ZX_RESAMPLE_X86
// vmaxpd, vminpd and vrangepd on every lane. (The zero-masked forms with all
// lanes selected are the plain instructions; the unmasked intrinsics trip
// GCC 12's -Wmaybe-uninitialized.)
constexpr __mmask8 kAllLanes = 0xff;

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
[[gnu::target("avx512f,avx512dq")]] inline Block add_block_avx512(double& s, const double* x,
                                                                  std::ptrdiff_t count) {
    Grid g;
    if (!grid_of(s, g)) return Block::OneByOne;
    const __m512d zero = _mm512_setzero_pd();
    const __m512d s0 = _mm512_set1_pd(s);
    __m512d acc[4] = {zero, zero, zero, zero};
    __m512d widest[4] = {zero, zero, zero, zero};
    __m512d smallest[4] = {zero, zero, zero, zero};
    std::ptrdiff_t i = 0;
    for (; i + 32 <= count; i += 32) {
        for (int k = 0; k < 4; ++k) {
            __m512d v = _mm512_loadu_pd(x + i + 8 * k);
            if constexpr (A == Addends::ClampedAtZero) v = max(zero, v);
            if constexpr (A == Addends::AsIs) smallest[k] = min(v, smallest[k]);
            const __m512d r = _mm512_sub_pd(_mm512_add_pd(s0, v), s0);
            widest[k] = larger_magnitude(widest[k], _mm512_sub_pd(v, r));
            acc[k] = _mm512_add_pd(acc[k], r);
        }
    }
    double total = 0.0;
    bool refused = scalar_rest<A>(s, x, i, count, g.half_step, total);
    alignas(64) double sums[8], wides[8], smalls[8];
    _mm512_store_pd(sums, _mm512_add_pd(_mm512_add_pd(acc[0], acc[1]), _mm512_add_pd(acc[2], acc[3])));
    _mm512_store_pd(wides, max(max(widest[0], widest[1]), max(widest[2], widest[3])));
    _mm512_store_pd(smalls, min(min(smallest[0], smallest[1]), min(smallest[2], smallest[3])));
    for (int l = 0; l < 8; ++l) {
        refused = refused || wides[l] >= g.half_step || smalls[l] < 0.0;
        total += sums[l];
    }
    return conclude(s, total, refused, g);
}
#endif

// A range of addends through one block kind: taken at once, split, or one by
// one (see the top of this file).
template <Addends A, Block (*TryBlock)(double&, const double*, std::ptrdiff_t)>
[[gnu::always_inline]] inline double add_range(double s, const double* x, std::ptrdiff_t count) {
    // Blocks still to do, as (first, length), most recent on top.
    struct Pending {
        std::ptrdiff_t first, length;
    };
    Pending stack[16];
    for (std::ptrdiff_t start = 0; start < count; start += kSumBlock) {
        int top = 0;
        stack[top++] = {start, std::min(kSumBlock, count - start)};
        while (top > 0) {
            const Pending p = stack[--top];
            const Block verdict = TryBlock(s, x + p.first, p.length);
            if (verdict == Block::Taken) continue;
            if (verdict == Block::Split && p.length > kLeastBlock) {
                const std::ptrdiff_t half = p.length / 2;
                stack[top++] = {p.first + half, p.length - half};
                stack[top++] = {p.first, half};
                continue;
            }
            s = add_one_at_a_time<A>(s, x + p.first, p.length);
        }
    }
    return s;
}

template <Addends A>
inline Block add_block_sse2(double& s, const double* x, std::ptrdiff_t count) {
    return add_block_lanes<2, A>(s, x, count);
}

#ifdef ZX_RESAMPLE_X86
template <Addends A>
[[gnu::target("avx2")]] inline Block add_block_avx2(double& s, const double* x, std::ptrdiff_t count) {
    return add_block_lanes<4, A>(s, x, count);
}

template <Addends A>
[[gnu::target("avx512f,avx512dq")]] inline double add_in_order_avx512(double s, const double* x,
                                                                      std::ptrdiff_t count) {
    return add_range<A, add_block_avx512<A>>(s, x, count);
}

template <Addends A>
[[gnu::target("avx2")]] inline double add_in_order_avx2(double s, const double* x, std::ptrdiff_t count) {
    return add_range<A, add_block_avx2<A>>(s, x, count);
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
    return detail::add_range<A, detail::add_block_sse2<A>>(s, x, count);
}

}  // namespace zx::resample
