// Metric primitives: distances and the cosine similarity between two float64
// vectors, each summed over features in increasing order from +0.0, one
// operation rounded at a time (no fused multiply-add, no pairwise or blocked
// summation). Pure C++.
//
// A metric is a small functor in three steps:
//   term = m.map(x_k, y_k)        one feature of the pair (x from X, y from Y)
//   acc  = m.reduce(acc, term)    folded in increasing k, starting at m.init()
//   r    = m.project(acc)         the pair's result (root, floor, division)
// accumulate() is the one reduction over a pair; it reads its operands through
// a reader, so the same definition serves contiguous rows (ContiguousReader)
// and rows with any byte stride, aligned or not (StridedReader). The fast
// matrix kernels below vectorise across independent pairs and run every
// pair's own fold in exactly that order, so all entry points give the same
// bits (up to the sign of a NaN result, which depends on which operand the
// hardware propagates and IEEE leaves open). The one many-pairs kernel packs
// Y into column panels and runs a block of rows of X against each panel; on
// x86-64 variants compiled for the 256-bit and the 512-bit vector unit are
// chosen at run time (the same operations, wider).
//
// A metric may also give load(v): every value of X and Y passes through it
// before map (the Hellinger affinity enters through square roots); panels are
// packed with it applied.
//
// The pybind11 modules floor denominators with FloorKeepNan, the typed-buffer
// modules with FloorReplaceNan; the Euclidean root is a policy (ClampedSqrt,
// PlainSqrt, PowerOneHalf) chosen by each module; power_one_half_all takes
// the power one half of many values and calls pow only where the square root
// is not certainly its value.
#pragma once

#include <algorithm>
#include <concepts>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Variants for the 256-bit and 512-bit vector units are compiled (function
// target attributes) and chosen at run time.
#define ZX_PANELS_X86 1
#include <immintrin.h>
#endif

namespace zx {

// ---- Lanes: several independent pairs side by side -------------------------

// Lane values hold several doubles in one vector value (GCC/Clang vector
// extension): `lanes`, kLaneWidth of them, the width of the baseline vector
// registers, and `lanes8`, eight of them, the width of the 512-bit vector unit
// (used only inside functions compiled for it). Lane c of every operation
// belongs to pair c alone, so folding lanes gives each pair exactly the scalar
// fold.
//
// Every function that takes or returns lane values is always inlined: a
// 64-byte vector passed between a function compiled for the 512-bit unit and
// one compiled without it would not be passed the same way on both sides, so
// none is ever passed (the build turns the compiler's note on that ABI off
// with -Wno-psabi).
inline constexpr std::int64_t kLaneWidth = 2;

using lanes = double __attribute__((vector_size(kLaneWidth * sizeof(double))));
using lane_mask = std::int64_t __attribute__((vector_size(kLaneWidth * sizeof(double))));
using lanes8 = double __attribute__((vector_size(8 * sizeof(double))));

#define ZX_LANE_FN [[gnu::always_inline]] inline

// Number of doubles in V (1 for a double).
template <class V>
inline constexpr std::int64_t lane_count = static_cast<std::int64_t>(sizeof(V) / sizeof(double));

// value broadcast to V (a double or lane values). For lanes, the scalar
// minus a zero vector: the compiler broadcasts the scalar as one vector value
// (and drops the subtraction, which gives every value, -0.0 included, itself).
template <class V>
ZX_LANE_FN V splat(double value) {
    if constexpr (std::is_same_v<V, double>) {
        return value;
    } else {
        return value - V{};
    }
}

// abs(v): the sign bit cleared (what fabs does, NaN included).
ZX_LANE_FN double abs_of(double v) { return std::fabs(v); }
template <class V>
ZX_LANE_FN V abs_of(V v) {
    using mask = decltype(v < v);  // integer lanes of the same width
    return (V)((mask)v & 0x7fffffffffffffffLL);
}

// IEEE square root, lane by lane (correctly rounded: the same bits as the
// scalar square root of each lane).
ZX_LANE_FN double sqrt_of(double v) { return std::sqrt(v); }
ZX_LANE_FN lanes sqrt_of(lanes v) {
#if defined(__SSE2__)
    static_assert(kLaneWidth == 2, "lanes are one SSE2 register");
    return (lanes)_mm_sqrt_pd((__m128d)v);
#else
    lanes r;
    for (std::int64_t c = 0; c < kLaneWidth; ++c) r[c] = std::sqrt(v[c]);
    return r;
#endif
}
#if defined(ZX_PANELS_X86)
// Eight lanes by the 512-bit unit's square root. Called only from code
// compiled for that unit (the lanes8 paths below are all inlined into such
// functions).
[[gnu::target("avx512f")]] inline lanes8 sqrt_lanes8(lanes8 v) {
    return (lanes8)_mm512_maskz_sqrt_pd(0xff, (__m512d)v);  // all lanes (see kAllLanes)
}
ZX_LANE_FN lanes8 sqrt_of(lanes8 v) { return sqrt_lanes8(v); }
#endif

// ---- The 1e-12 denominator floor ------------------------------------------

inline constexpr double kDenominatorFloor = 1e-12;

// NaN-keeping form: 1e-12 if 1e-12 > v, else v. A NaN v stays NaN.
struct FloorKeepNan {
    template <class V>
    ZX_LANE_FN static V apply(V v) {
        const V floor = splat<V>(kDenominatorFloor);
        return floor > v ? floor : v;
    }
};

// NaN-replacing form: v if v > 1e-12, else 1e-12. A NaN v becomes 1e-12.
struct FloorReplaceNan {
    template <class V>
    ZX_LANE_FN static V apply(V v) {
        const V floor = splat<V>(kDenominatorFloor);
        return v > floor ? v : floor;
    }
};

// ---- Square roots ----------------------------------------------------------

// IEEE square root of (0.0 if 0.0 > s else s); a NaN s stays NaN.
struct ClampedSqrt {
    template <class V>
    ZX_LANE_FN static V apply(V s) {
        const V zero = splat<V>(0.0);
        return sqrt_of(zero > s ? zero : s);
    }
};

// IEEE square root of s (NaN for a negative s).
struct PlainSqrt {
    template <class V>
    ZX_LANE_FN static V apply(V s) {
        return sqrt_of(s);
    }
};

// Lanes where the math library's pow(s, 0.5) certainly returns r = sqrt(s),
// the correctly rounded square root: there the power function need not be
// called. The C library's pow is within 0.54 ULP of the exact power (glibc's
// documented worst case), so it can round to another double than r only when
// the exact root y lies within 0.04 ULP of a midpoint between two doubles.
// A lane passes when
//   - 2^-900 <= s <= 2^1000 (NaN, zeros, negative, infinite and extreme
//     values fail: the power function decides those itself), and
//   - r is not a power of two (so both neighbours of r lie one ULP u away and
//     y is in r's binade), and
//   - |s - r*r| < 0.8749 * u * r, with s - r*r formed exactly (r*r split
//     into hi + lo by Dekker's product, s - hi exact by Sterbenz's lemma,
//     one rounding in (s - hi) - lo).
// Since s - r*r = (y - r)(y + r), the last test gives |y - r| < 7/16 u: y is
// more than 1/16 ULP from a midpoint, every double but r is more than
// 9/16 u > 0.54 ULP from y, and pow returns r. Every operation is one IEEE
// operation (no fused multiply-add), so the test is exact as stated.
template <class V>
ZX_LANE_FN auto root_is_power_one_half(V s, V r) {
    using mask = decltype(s < s);
    const mask in_range = (s >= 0x1p-900 - V{}) & (s <= 0x1p1000 - V{});
    const V binade = (V)((mask)r & 0x7ff0000000000000LL);  // 2^(exponent of r)
    const mask not_binade_edge = r != binade;
    const V ulp = binade * (0x1p-52 - V{});
    const V c = r * (134217729.0 - V{});  // 2^27 + 1: splits r into two 26-bit halves
    const V rh = c - (c - r);
    const V rl = r - rh;
    const V hi = r * r;
    const V lo = (((rh * rh - hi) + rh * rl) + rh * rl) + rl * rl;
    const V residual = (s - hi) - lo;
    return in_range & not_binade_edge & (abs_of(residual) < (ulp * r) * (0.8749 - V{}));
}

// The math library's pow(s, 0.5): a call of the power function, which differs
// from the square root at -0.0 and -inf. (power_one_half_all below takes the
// power one half of many values, calling pow only where it must.)
struct PowerOneHalf {
    static double apply(double s) { return std::pow(s, 0.5); }
};

// ---- Readers: element k of an operand --------------------------------------

struct ContiguousReader {
    const double* p;
    double operator[](std::int64_t k) const { return p[k]; }
};

// Element stride in bytes (any sign, any alignment): loads go through memcpy.
struct StridedReader {
    const char* p;
    std::ptrdiff_t stride;
    double operator[](std::int64_t k) const {
        double v;
        std::memcpy(&v, p + k * stride, sizeof v);
        return v;
    }
};

// A read-only float64 matrix with byte strides (row-major, column-major,
// sliced, unaligned: all the same to its readers).
struct StridedMatrix {
    const char* data;
    std::int64_t rows;
    std::int64_t cols;
    std::ptrdiff_t row_stride;  // bytes between rows
    std::ptrdiff_t col_stride;  // bytes between features
    StridedReader row(std::int64_t i) const { return StridedReader{data + i * row_stride, col_stride}; }
    double at(std::int64_t i, std::int64_t k) const { return row(i)[k]; }
};

// A C-contiguous (rows, cols) matrix seen as a StridedMatrix.
inline StridedMatrix contiguous_matrix(const double* data, std::int64_t rows, std::int64_t cols) {
    return StridedMatrix{reinterpret_cast<const char*>(data), rows, cols,
                         static_cast<std::ptrdiff_t>(cols * sizeof(double)),
                         static_cast<std::ptrdiff_t>(sizeof(double))};
}

// ---- Accumulators with several sums ------------------------------------------

// Two sums folded side by side (Bray-Curtis: num, den; Jaccard: inter, uni).
template <class T>
struct SumPair {
    T a;
    T b;
};
template <class T>
ZX_LANE_FN SumPair<T> operator+(SumPair<T> s, SumPair<T> t) {
    return SumPair<T>{s.a + t.a, s.b + t.b};
}
using Sums2 = SumPair<double>;

// Three sums folded side by side (one-pass cosine: dot, x.x, y.y).
template <class T>
struct SumTriple {
    T a;
    T b;
    T c;
};
template <class T>
ZX_LANE_FN SumTriple<T> operator+(SumTriple<T> s, SumTriple<T> t) {
    return SumTriple<T>{s.a + t.a, s.b + t.b, s.c + t.c};
}
using Sums3 = SumTriple<double>;

// An accumulator's start value in every lane of V (V = double: the value
// itself), and lane c of a lane accumulator.
template <class V>
ZX_LANE_FN V splat_acc(double v) {
    return splat<V>(v);
}
template <class V>
ZX_LANE_FN SumPair<V> splat_acc(Sums2 v) {
    return {splat<V>(v.a), splat<V>(v.b)};
}
template <class V>
ZX_LANE_FN SumTriple<V> splat_acc(Sums3 v) {
    return {splat<V>(v.a), splat<V>(v.b), splat<V>(v.c)};
}
template <class V>
ZX_LANE_FN double lane_at(V v, std::int64_t c) {
    return v[c];
}
template <class V>
ZX_LANE_FN Sums2 lane_at(SumPair<V> v, std::int64_t c) {
    return {v.a[c], v.b[c]};
}
template <class V>
ZX_LANE_FN Sums3 lane_at(SumTriple<V> v, std::int64_t c) {
    return {v.a[c], v.b[c], v.c[c]};
}

// ---- The metrics ------------------------------------------------------------
//
// map and reduce are templates over V = double or lanes (the same expression
// text serves both); so is project where its operations allow (not where it
// calls pow). A metric whose map only takes doubles (Minkowski: pow per term)
// is folded one pair at a time.

namespace metric {

// A plain sum of one term per feature: starts at +0.0, adds each term, and the
// sum is the result. The metrics below that are such sums only give map.
struct SumOfTerms {
    using acc_type = double;
    static acc_type init() { return 0.0; }
    template <class V>
    ZX_LANE_FN static V reduce(V s, V t) {
        return s + t;
    }
    template <class V>
    ZX_LANE_FN static V project(V s) {
        return s;
    }
};

// Two sums side by side, the result left to the metric's project.
struct SumOfPairs {
    using acc_type = Sums2;
    static acc_type init() { return Sums2{0.0, 0.0}; }
    template <class V>
    ZX_LANE_FN static SumPair<V> reduce(SumPair<V> s, SumPair<V> t) {
        return s + t;
    }
};

// Σ (x − y)·(x − y).
struct SqEuclidean : SumOfTerms {
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        const V t = x - y;
        return t * t;
    }
};

// Root(Σ (x − y)·(x − y)), Root one of ClampedSqrt, PlainSqrt, PowerOneHalf.
template <class Root>
struct Euclidean : SqEuclidean {
    template <class V>
    ZX_LANE_FN static auto project(V s) -> decltype(Root::apply(s)) {
        return Root::apply(s);
    }
};

// Σ abs(x − y).
struct Manhattan : SumOfTerms {
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        return abs_of(x - y);
    }
};

// Largest abs(x − y), starting at +0.0; a NaN difference never compares
// greater, so it is skipped.
struct Chebyshev : SumOfTerms {
    static constexpr bool kWideLanes = false;
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        return abs_of(x - y);
    }
    template <class V>
    ZX_LANE_FN static V reduce(V m, V a) {
        return a > m ? a : m;
    }
};

// pow(Σ pow(abs(x − y), p), 1.0 / p), the math library's pow throughout (also
// for p = 1 and p = 2). Its map takes doubles only: folded one pair at a time.
struct Minkowski : SumOfTerms {
    double p;
    double inv_p;
    explicit Minkowski(double order) : p(order), inv_p(1.0 / order) {}
    double map(double x, double y) const { return std::pow(std::fabs(x - y), p); }
    double project(acc_type s) const { return std::pow(s, inv_p); }
};

// Σ abs(x − y) / Floor(abs(x) + abs(y)): each term's own denominator floored.
template <class Floor>
struct Canberra : SumOfTerms {
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        return abs_of(x - y) / Floor::apply(abs_of(x) + abs_of(y));
    }
};

// Σ abs(x − y) / Floor(Σ abs(x + y)), both sums in one pass.
template <class Floor>
struct BrayCurtis : SumOfPairs {  // a = num, b = den
    template <class V>
    ZX_LANE_FN static SumPair<V> map(V x, V y) {
        return SumPair<V>{abs_of(x - y), abs_of(x + y)};
    }
    template <class V>
    ZX_LANE_FN static V project(SumPair<V> s) {
        return s.a / Floor::apply(s.b);
    }
};

// Σ x·y (with x = y: the squared norm of a vector).
struct Dot : SumOfTerms {
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        return x * y;
    }
};

// Cosine from its three sums: dot / FloorReplaceNan(nx · ny) with nx, ny the
// roots of the squared norms. Every module computing the cosine floors in the
// NaN-replacing form.
inline double cosine_similarity_from_norms(double dot, double nx, double ny) {
    return dot / FloorReplaceNan::apply(nx * ny);
}
inline double cosine_distance_from_norms(double dot, double nx, double ny) {
    return 1.0 - cosine_similarity_from_norms(dot, nx, ny);
}

// One-pass cosine similarity: dot, x.x and y.y folded together, then
// dot / floor(Root(x.x) · Root(y.y)).
template <class Root>
struct CosineSimilarity {
    using acc_type = Sums3;  // a = dot, b = x.x, c = y.y
    static constexpr bool kWideLanes = false;
    static acc_type init() { return Sums3{0.0, 0.0, 0.0}; }
    template <class V>
    ZX_LANE_FN static SumTriple<V> map(V x, V y) {
        return SumTriple<V>{x * y, x * x, y * y};
    }
    template <class V>
    ZX_LANE_FN static SumTriple<V> reduce(SumTriple<V> s, SumTriple<V> t) {
        return s + t;
    }
    static double project(acc_type s) {
        return cosine_similarity_from_norms(s.a, Root::apply(s.b), Root::apply(s.c));
    }
};

// One-pass cosine distance: 1.0 − the similarity above, not clamped.
template <class Root>
struct CosineDistance : CosineSimilarity<Root> {
    static double project(Sums3 s) { return 1.0 - CosineSimilarity<Root>::project(s); }
};

// Number of positions with x ≠ y (float64 inequality: NaN differs from
// everything, +0.0 equals −0.0), divided by the length d (d = 0 gives NaN).
struct Hamming : SumOfTerms {
    static constexpr bool kWideLanes = false;
    double length;
    explicit Hamming(std::int64_t d) : length(static_cast<double>(d)) {}
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        return x != y ? splat<V>(1.0) : splat<V>(0.0);
    }
    template <class V>
    ZX_LANE_FN V project(V s) const {
        return s / splat<V>(length);
    }
};

// Truth v ≠ 0 (NaN true, ±0.0 false): (uni − inter) / FloorReplaceNan(uni).
struct Jaccard : SumOfPairs {  // a = inter, b = uni
    static constexpr bool kWideLanes = false;
    static constexpr bool kLanes512 = false;
    template <class V>
    ZX_LANE_FN static SumPair<V> map(V x, V y) {
        const V zero = splat<V>(0.0), one = splat<V>(1.0);
        const auto tx = x != zero, ty = y != zero;
        return SumPair<V>{(tx & ty) ? one : zero, (tx | ty) ? one : zero};
    }
    template <class V>
    ZX_LANE_FN static V project(SumPair<V> s) {
        return (s.b - s.a) / FloorReplaceNan::apply(s.b);
    }
};

// Σ (x − y)·(x − y) / Floor(x + y): the chi-squared sum, each term's own
// denominator floored.
template <class Floor>
struct ChiSquared : SumOfTerms {
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        const V t = x - y;
        return (t * t) / Floor::apply(x + y);
    }
};

// Σ ((x + x)·y) / Floor(x + y): the additive chi-squared sum (x from X, y from Y).
template <class Floor>
struct AdditiveChiSquared : SumOfTerms {
    template <class V>
    ZX_LANE_FN static V map(V x, V y) {
        return ((x + x) * y) / Floor::apply(x + y);
    }
};

// Σ sqrt(x)·sqrt(y): every value enters through its square root (load), so
// each root is taken once per value, not once per pair.
struct Hellinger : Dot {
    static double load(double v) { return std::sqrt(v); }
};

}  // namespace metric

// Whether a metric folds lanes (its map takes lanes) or one pair at a time,
// and whether its project also turns a lane accumulator into lanes of results.
template <class M>
inline constexpr bool folds_lanes = requires(const M& m, lanes v) { m.map(v, v); };
template <class M, class V = lanes>
inline constexpr bool projects_lanes =
    folds_lanes<M> && requires(const M& m, decltype(splat_acc<V>(m.init())) acc) {
        { m.project(acc) } -> std::same_as<V>;
    };

// Whether a metric passes every value through load before map.
template <class M>
inline constexpr bool loads_values = requires(const M& m, double v) {
    { m.load(v) } -> std::same_as<double>;
};

// v as the metric's map sees it.
template <class M>
double load_value(const M& m, double v) {
    if constexpr (loads_values<M>) {
        return m.load(v);
    } else {
        return v;
    }
}

// ---- One pair -----------------------------------------------------------------

// The one fold of a pair: acc over k = 0 .. d-1 in increasing order.
template <class M, class RX, class RY>
typename M::acc_type accumulate(const M& m, RX x, RY y, std::int64_t d) {
    typename M::acc_type acc = m.init();
    for (std::int64_t k = 0; k < d; ++k) {
        acc = m.reduce(acc, m.map(load_value(m, x[k]), load_value(m, y[k])));
    }
    return acc;
}

template <class M, class RX, class RY>
double pair_value_with(const M& m, RX x, RY y, std::int64_t d) {
    return m.project(accumulate(m, x, y, d));
}

// Contiguous, aligned operands.
template <class M>
double pair_value(const M& m, const double* x, const double* y, std::int64_t d) {
    return pair_value_with(m, ContiguousReader{x}, ContiguousReader{y}, d);
}

// Operands with byte strides, any alignment.
template <class M>
double pair_value_strided(const M& m, const void* x, std::ptrdiff_t x_stride, const void* y,
                          std::ptrdiff_t y_stride, std::int64_t d) {
    return pair_value_with(m, StridedReader{static_cast<const char*>(x), x_stride},
                           StridedReader{static_cast<const char*>(y), y_stride}, d);
}

// out[i] = sum over k of A[i][k] * A[i][k] (k increasing) for every row of A:
// the squared norms, each the one-pair fold of a row with itself.
inline void squared_norms(const StridedMatrix& A, double* out) {
    for (std::int64_t i = 0; i < A.rows; ++i) out[i] = accumulate(metric::Dot{}, A.row(i), A.row(i), A.cols);
}

// ---- Mahalanobis quadratic form ---------------------------------------------

// q = Σ_l tmp_l · diff_l with tmp_l = Σ_k VI[l][k] · diff_k, after
// diff_k = x_k − y_k. diff and tmp are work vectors of length d (allocated once
// per call by the caller). Every row sum runs over all d columns, zeros
// included. The caller applies its root (no clamp).
template <class RX, class RY>
double mahalanobis_form(RX x, RY y, const StridedMatrix& VI, std::int64_t d, double* diff,
                        double* tmp) {
    for (std::int64_t k = 0; k < d; ++k) diff[k] = x[k] - y[k];
    const ContiguousReader diffs{diff};
    for (std::int64_t l = 0; l < d; ++l) tmp[l] = accumulate(metric::Dot{}, VI.row(l), diffs, d);
    return accumulate(metric::Dot{}, ContiguousReader{tmp}, diffs, d);
}

// ---- Run-time choice of the vector width ---------------------------------------

// The panel kernels below come in variants for the baseline vector registers
// (128 bits), the 256-bit and the 512-bit vector unit; the widest one the CPU
// runs is chosen at run time.
//
// Development builds only (ZX_VECTOR_WIDTH_CAP, which the Makefile's builds
// define): the environment variable ZX_MAX_VECTOR_BITS (128, 256 or 512) caps
// that choice, so that benchmarks and tests can run the narrower variants on a
// machine that has the wider ones; nothing else reads it. It is read at the
// first choice of a process; only when it was set then is it read again at
// every later choice (so a benchmark can switch widths between calls, never
// during one), otherwise never again. Other builds read no environment
// variable: the choice is always the widest unit.

// The widest vector unit this machine runs: 512, 256 or 128 bits.
inline int machine_vector_bits() {
#if defined(ZX_PANELS_X86)
    if (__builtin_cpu_supports("avx512f")) return 512;
    if (__builtin_cpu_supports("avx2")) return 256;
#endif
    return 128;
}

#if defined(ZX_VECTOR_WIDTH_CAP)
inline constexpr const char* kVectorBitsVariable = "ZX_MAX_VECTOR_BITS";

// The cap given by the environment variable: 128, 256 or 512, or 0 when it is
// unset or holds anything else.
inline int vector_bits_cap() {
    const char* text = std::getenv(kVectorBitsVariable);
    if (text == nullptr) return 0;
    for (const char* bits : {"128", "256", "512"}) {
        if (std::strcmp(text, bits) == 0) return std::atoi(bits);
    }
    return 0;
}
#endif

// The widest vector unit the panel kernels may use now.
inline int panel_vector_bits() {
    static const int machine = machine_vector_bits();
#if defined(ZX_VECTOR_WIDTH_CAP)
    static const bool capped = std::getenv(kVectorBitsVariable) != nullptr;
    if (!capped) return machine;
    const int cap = vector_bits_cap();
    return cap == 0 ? machine : std::min(machine, cap);
#else
    return machine;
#endif
}

#if defined(ZX_PANELS_X86)
namespace panel_detail {

// All eight lanes. The unmasked forms of some 512-bit operations leave an
// undefined value that GCC 12 reports as uninitialised; their full-mask forms
// are used instead.
inline constexpr __mmask8 kAllLanes = 0xff;

// One panel from eight rows whose values are contiguous (row c starts at
// row[c], any alignment): dst[f * 8 + c] = row c's value f for f < d, dst
// 64-byte aligned. Eight values of eight rows are transposed in registers,
// so every store is one whole column of the panel. The values are copied
// bit for bit.
[[gnu::target("avx512f")]] inline void pack_panel_avx512(const char* const* row, std::int64_t d, double* dst) {
    const __m512i mid_lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i mid_hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    const __m512i out_lo = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i out_hi = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    std::int64_t f = 0;
    for (; f + 8 <= d; f += 8) {
        __m512d r[8];
        for (int c = 0; c < 8; ++c) r[c] = _mm512_loadu_pd(row[c] + f * sizeof(double));
        // Pairs of rows, element pairs: t[2q] holds values 0,2,4,6 of rows
        // 2q and 2q+1 interleaved, t[2q+1] values 1,3,5,7.
        __m512d t[8];
        for (int q = 0; q < 4; ++q) {
            t[2 * q] = _mm512_maskz_unpacklo_pd(kAllLanes, r[2 * q], r[2 * q + 1]);
            t[2 * q + 1] = _mm512_maskz_unpackhi_pd(kAllLanes, r[2 * q], r[2 * q + 1]);
        }
        // Quads of rows: u[h][0], u[h][1], u[h][2], u[h][3] hold values 0 and
        // 4, 2 and 6, 1 and 5, 3 and 7 of rows 4h .. 4h+3.
        __m512d u[2][4];
        for (int h = 0; h < 2; ++h) {
            u[h][0] = _mm512_permutex2var_pd(t[4 * h], mid_lo, t[4 * h + 2]);
            u[h][1] = _mm512_permutex2var_pd(t[4 * h], mid_hi, t[4 * h + 2]);
            u[h][2] = _mm512_permutex2var_pd(t[4 * h + 1], mid_lo, t[4 * h + 3]);
            u[h][3] = _mm512_permutex2var_pd(t[4 * h + 1], mid_hi, t[4 * h + 3]);
        }
        // Values v and v + 4 of all eight rows: the low and the high halves
        // of the u holding them.
        static constexpr int kSource[4] = {0, 2, 1, 3};  // value 0, 1, 2, 3 -> its u
        for (int v = 0; v < 4; ++v) {
            const int e = kSource[v];
            _mm512_store_pd(dst + (f + v) * 8, _mm512_permutex2var_pd(u[0][e], out_lo, u[1][e]));
            _mm512_store_pd(dst + (f + v + 4) * 8, _mm512_permutex2var_pd(u[0][e], out_hi, u[1][e]));
        }
    }
    for (; f < d; ++f) {
        for (int c = 0; c < 8; ++c) std::memcpy(dst + f * 8 + c, row[c] + f * sizeof(double), sizeof(double));
    }
}

}  // namespace panel_detail
#endif

// ---- Many pairs: Y packed into column panels -----------------------------------

// Rows of a point set Y (n, d) packed kWidth at a time: panel p holds, for
// f = 0 .. d-1, the kWidth values Y[p·kWidth + c][f] (c = 0 .. kWidth-1)
// side by side; the last panel is padded with zeros whose results are never
// stored. A block of rows of X against one panel keeps kWidth independent pair
// folds per row in registers while each fold still adds its features in
// increasing order.
class ColumnPanels {
public:
    static constexpr std::int64_t kWidth = 8;

    ColumnPanels() = default;
    // Allocates zero-filled storage for n rows (std::bad_alloc on failure).
    ColumnPanels(std::int64_t n, std::int64_t d) : n_(n), d_(d), data_(storage_for(n, d)) {}

    static std::int64_t panels_for(std::int64_t n) { return (n + kWidth - 1) / kWidth; }

    // Packs Y (any rows and features), reusing the storage when it is large
    // enough (std::bad_alloc when it has to grow and cannot). With a metric m,
    // every value is stored as m's load of it (the form m's map reads).
    void assign(const StridedMatrix& Y) { assign(Y, AsStored{}); }
    template <class M>
    void assign(const StridedMatrix& Y, const M& m) {
        n_ = Y.rows;
        d_ = Y.cols;
        const std::size_t size = storage_for(n_, d_);
        if (data_.size() < size) data_.resize(size);
        pack(Y, m);
    }

    // Fills the panels from Y (n rows, d features, any strides), optionally
    // through m's load.
    void pack(const StridedMatrix& Y) { pack(Y, AsStored{}); }
    template <class M>
    void pack(const StridedMatrix& Y, const M& m) {
#if defined(ZX_PANELS_X86)
        const bool transposes = !loads_values<M> && packs_by_transposes(Y);
#endif
        for (std::int64_t p = 0; p < panels(); ++p) {
            double* dst = panel(p);
#if defined(ZX_PANELS_X86)
            if (transposes && (p + 1) * kWidth <= n_) {
                const char* rows[kWidth];
                for (std::int64_t c = 0; c < kWidth; ++c) rows[c] = Y.data + (p * kWidth + c) * Y.row_stride;
                panel_detail::pack_panel_avx512(rows, d_, dst);
                continue;
            }
#endif
            for (std::int64_t c = 0; c < kWidth; ++c) {
                const std::int64_t j = p * kWidth + c;
                if (j < n_) {
                    const StridedReader yj = Y.row(j);
                    for (std::int64_t f = 0; f < d_; ++f) dst[f * kWidth + c] = load_value(m, yj[f]);
                } else {
                    for (std::int64_t f = 0; f < d_; ++f) dst[f * kWidth + c] = 0.0;
                }
            }
        }
    }

    // Whether pack copies Y's whole panels by transposes in registers (rows
    // of contiguous values, on the 512-bit unit) rather than value by value.
    static bool packs_by_transposes(const StridedMatrix& Y) {
#if defined(ZX_PANELS_X86)
        return Y.col_stride == static_cast<std::ptrdiff_t>(sizeof(double)) && panel_vector_bits() >= 512;
#else
        static_cast<void>(Y);
        return false;
#endif
    }

    std::int64_t rows() const { return n_; }
    std::int64_t features() const { return d_; }
    std::int64_t panels() const { return panels_for(n_); }
    const double* panel(std::int64_t p) const { return data_.data() + shift() + p * kWidth * d_; }

private:
    struct AsStored {};  // no load: values packed as they are
    // Panels start on a 64-byte boundary, so that every column of a panel
    // (kWidth doubles) is one aligned 64-byte line: a 512-bit load of it
    // never straddles two cache lines. The storage holds kWidth spare values
    // for the shift.
    static std::size_t storage_for(std::int64_t n, std::int64_t d) {
        return static_cast<std::size_t>(panels_for(n) * kWidth * std::max<std::int64_t>(d, 1) + kWidth);
    }
    std::size_t shift() const {
        constexpr std::uintptr_t kLine = kWidth * sizeof(double);
        const auto at = reinterpret_cast<std::uintptr_t>(data_.data());
        return ((kLine - at % kLine) % kLine) / sizeof(double);
    }
    double* panel(std::int64_t p) { return data_.data() + shift() + p * kWidth * d_; }
    std::int64_t n_ = 0;
    std::int64_t d_ = 0;
    std::vector<double> data_;
};

// ---- The packed-panel kernel and its variants ---------------------------------------

// Rows of X run against one panel at a time by a wide variant: enough rows
// that each loaded panel value serves several rows and the independent folds
// hide the operation latency, few enough that every accumulator stays in a
// register. Both wide variants take the same number of rows.
template <class M>
inline constexpr std::int64_t block_rows_of = [] {
    if constexpr (sizeof(typename M::acc_type) == sizeof(double)) {
        return std::int64_t{4};
    } else if constexpr (sizeof(typename M::acc_type) == 2 * sizeof(double)) {
        return std::int64_t{2};
    } else {
        return std::int64_t{1};
    }
}();

// Whether the 256-bit variant of the panel kernel serves the metric: every
// lane metric unless it opts out (kWideLanes = false: metrics whose selects,
// masks or three sums the compiler does not widen well stay on the baseline
// lanes, which are faster for them).
template <class M>
inline constexpr bool wide_lanes_of = [] {
    if constexpr (requires { M::kWideLanes; }) {
        return folds_lanes<M> && bool{M::kWideLanes};
    } else {
        return folds_lanes<M>;
    }
}();

// Whether the 512-bit variant serves the metric: every lane metric unless it
// opts out (kLanes512 = false: Jaccard, whose mask logic the compiler turns
// into slower 512-bit code than the baseline lanes).
template <class M>
inline constexpr bool lanes512_of = [] {
    if constexpr (requires { M::kLanes512; }) {
        return folds_lanes<M> && bool{M::kLanes512};
    } else {
        return folds_lanes<M>;
    }
}();

namespace panel_detail {

inline constexpr std::int64_t kWidth = ColumnPanels::kWidth;

// Values of X as the kernel reads them: value(f, r) is feature f of row r of
// the block, already loaded.
struct InterleavedRows {  // xl[f * stride + r]
    const double* xl;
    std::int64_t stride;
    double value(std::int64_t f, std::int64_t r) const { return xl[f * stride + r]; }
};

template <class M, class RX>
struct LoadingRow {  // one row through a reader, loaded on the fly
    const M& m;
    RX x;
    double value(std::int64_t f, std::int64_t) const { return load_value(m, x[f]); }
};

// Two scalar folds side by side as one lane accumulator.
inline lanes join_lanes(double a, double b) { return lanes{a, b}; }
inline SumPair<lanes> join_lanes(Sums2 a, Sums2 b) { return {lanes{a.a, b.a}, lanes{a.b, b.b}}; }
inline SumTriple<lanes> join_lanes(Sums3 a, Sums3 b) {
    return {lanes{a.a, b.a}, lanes{a.b, b.b}, lanes{a.c, b.c}};
}

// The results of one panel's folds (acc[g], G = kWidth / lanes of V) for the
// first len pairs into out.
template <class V, class M, class Acc>
[[gnu::always_inline]] inline void store_panel(const M& m, const Acc* acc, double* out, std::int64_t len) {
    if constexpr (std::is_same_v<V, double>) {
        if constexpr (projects_lanes<M> && kWidth % kLaneWidth == 0) {
            // Project two pairs at a time (one vector root instead of two).
            if (len == kWidth) {
#pragma GCC unroll 8
                for (std::int64_t c = 0; c < kWidth; c += kLaneWidth) {
                    const lanes r = m.project(join_lanes(acc[c], acc[c + 1]));
                    std::memcpy(out + c, &r, sizeof r);
                }
                return;
            }
        }
        for (std::int64_t c = 0; c < len; ++c) out[c] = m.project(acc[c]);
    } else {
        constexpr std::int64_t N = lane_count<V>;
        if (len == kWidth) {
#pragma GCC unroll 8
            for (std::int64_t g = 0; g < kWidth / N; ++g) {
                if constexpr (projects_lanes<M, V>) {
                    const V r = m.project(acc[g]);
                    std::memcpy(out + g * N, &r, sizeof r);
                } else {
                    for (std::int64_t c = 0; c < N; ++c) out[g * N + c] = m.project(lane_at(acc[g], c));
                }
            }
        } else {
            for (std::int64_t c = 0; c < len; ++c) {
                if constexpr (projects_lanes<M, V>) {
                    out[c] = m.project(acc[c / N])[c % N];
                } else {
                    out[c] = m.project(lane_at(acc[c / N], c % N));
                }
            }
        }
    }
}

// R rows of X (xs.value(f, r)) against every panel of Y: row r's results go
// to out + r * ld. V is lane values (explicit vectors of two or eight) or
// double (scalar text over the kWidth independent folds, which the compiler
// vectorises to the width of the function's target). Either way each pair is
// folded by its own chain of single IEEE operations in feature order.
template <class V, std::int64_t R, class M, class XS>
[[gnu::always_inline]] inline void panel_rows_body(const M& m, XS xs, const ColumnPanels& Y, double* out,
                                                   std::int64_t ld) {
    constexpr std::int64_t N = lane_count<V>;
    constexpr std::int64_t G = kWidth / N;
    using Acc = decltype(splat_acc<V>(m.init()));
    const std::int64_t n = Y.rows(), d = Y.features();
    for (std::int64_t p = 0; p < Y.panels(); ++p) {
        const double* P = Y.panel(p);
        Acc acc[R][G];
        for (std::int64_t r = 0; r < R; ++r) {
            for (std::int64_t g = 0; g < G; ++g) acc[r][g] = splat_acc<V>(m.init());
        }
        for (std::int64_t f = 0; f < d; ++f) {
            const double* col = P + f * kWidth;
#pragma GCC unroll 8
            for (std::int64_t r = 0; r < R; ++r) {
                // The broadcast is written out here rather than through
                // splat: formed inside the kernel, the compiler emits one
                // broadcast load per value at every width.
                V a;
                if constexpr (std::is_same_v<V, double>) {
                    a = xs.value(f, r);
                } else {
                    a = xs.value(f, r) - V{};
                }
#pragma GCC unroll 8
                for (std::int64_t g = 0; g < G; ++g) {
                    V y;
                    std::memcpy(&y, col + g * N, sizeof y);
                    acc[r][g] = m.reduce(acc[r][g], m.map(a, y));
                }
            }
        }
        const std::int64_t j0 = p * kWidth;
        const std::int64_t len = std::min(kWidth, n - j0);
        for (std::int64_t r = 0; r < R; ++r) store_panel<V>(m, acc[r], out + r * ld + j0, len);
    }
}

// R rows of X, loaded and interleaved as xl[f * R + r], against all of Y.
template <class M>
using PanelRows = void (*)(const M&, const double*, const ColumnPanels&, double*, std::int64_t);

// Baseline vectors: two-wide lanes, one row at a time (the lane accumulators
// of one row fill the baseline register file).
template <class M, std::int64_t R>
void panel_rows_base(const M& m, const double* xl, const ColumnPanels& Y, double* out, std::int64_t ld) {
    using V = std::conditional_t<folds_lanes<M>, lanes, double>;
    for (std::int64_t r = 0; r < R; ++r) {
        panel_rows_body<V, 1>(m, InterleavedRows{xl + r, R}, Y, out + r * ld, ld);
    }
}

#if defined(ZX_PANELS_X86)
// The same folds compiled for the 256-bit vector unit. Only the vector width
// changes: every operation is still one IEEE double operation (the target adds
// no fused multiply-add, and contraction is off), so every pair gets the
// baseline's value.
template <class M, std::int64_t R>
[[gnu::target("avx2")]] void panel_rows_avx2(const M& m, const double* xl, const ColumnPanels& Y, double* out,
                                             std::int64_t ld) {
    panel_rows_body<double, R>(m, InterleavedRows{xl, R}, Y, out, ld);
}

// The same folds on the 512-bit vector unit: one panel's eight folds of a row
// are the eight lanes of one lanes8 value, with the same single IEEE
// operations.
template <class M, std::int64_t R>
[[gnu::target("avx512f")]] void panel_rows_avx512(const M& m, const double* xl, const ColumnPanels& Y,
                                                  double* out, std::int64_t ld) {
    panel_rows_body<lanes8, R>(m, InterleavedRows{xl, R}, Y, out, ld);
}
#endif

// The kernel for blocks of `rows` rows of X and the one for a single row.
template <class M>
struct PanelVariant {
    PanelRows<M> block;
    std::int64_t rows;
    PanelRows<M> single;
};

// The variant for the widest vector unit allowed now. The wide variants serve
// blocks of rows; a single row runs on the baseline lanes (one row's folds
// alone are too few to fill the wide registers).
template <class M>
PanelVariant<M> pick_panel_variant() {
    const PanelRows<M> single = &panel_rows_base<M, 1>;
#if defined(ZX_PANELS_X86)
    const int bits = panel_vector_bits();
    if constexpr (lanes512_of<M>) {
        constexpr std::int64_t R = block_rows_of<M>;
        if (bits >= 512) return {&panel_rows_avx512<M, R>, R, single};
    }
    if constexpr (wide_lanes_of<M>) {
        constexpr std::int64_t R = block_rows_of<M>;
        if (bits >= 256) return {&panel_rows_avx2<M, R>, R, single};
    }
#endif
    return {single, 1, single};
}

}  // namespace panel_detail

// out[j] = m(x, Y row j) for j = 0 .. n-1, Y given as packed panels (packed
// with m's load when m has one); x is read through a reader (contiguous or
// strided), out is contiguous.
template <class M, class RX>
void metric_row_to_panels(const M& m, RX x, const ColumnPanels& Y, double* out) {
    using V = std::conditional_t<folds_lanes<M>, lanes, double>;
    panel_detail::panel_rows_body<V, 1>(m, panel_detail::LoadingRow<M, RX>{m, x}, Y, out, 0);
}

// No work between row blocks.
struct NoRowHook {
    void operator()(std::int64_t, std::int64_t) const {}
};

// Rows [begin, end) of the pairwise matrix of X (any strides, Y.features()
// features) against the packed Y: out[i * ld + j] = m(X row i, Y row j) for
// j < Y.rows(). Rows go a block at a time; after each block [i0, i1) is
// complete, rows_done(i0, i1) runs (finishing work on rows still in cache).
// Allocates a small work vector (std::bad_alloc on failure).
template <class M, class RowHook = NoRowHook>
void metric_rows_to_panels(const M& m, const StridedMatrix& X, std::int64_t begin, std::int64_t end,
                           const ColumnPanels& Y, double* out, std::int64_t ld,
                           const RowHook& rows_done = RowHook{}) {
    if (begin >= end) return;
    const std::int64_t d = Y.features();
    const panel_detail::PanelVariant<M> kernel = panel_detail::pick_panel_variant<M>();
    const std::int64_t R = kernel.rows;
    std::vector<double> xl(static_cast<std::size_t>(d * R));
    for (std::int64_t i = begin; i < end;) {
        // Whole blocks of R rows, then the rest one row at a time.
        const std::int64_t rows = end - i >= R ? R : 1;
        for (std::int64_t r = 0; r < rows; ++r) {
            const StridedReader x = X.row(i + r);
            for (std::int64_t f = 0; f < d; ++f) xl[f * rows + r] = load_value(m, x[f]);
        }
        (rows == R ? kernel.block : kernel.single)(m, xl.data(), Y, out + i * ld, ld);
        rows_done(i, i + rows);
        i += rows;
    }
}

// Rows [begin, end) of the (n_X, n) pairwise matrix of a C-contiguous X
// (n_X, d) against the packed Y, written to a C-contiguous out.
template <class M>
void metric_rows_to_panels(const M& m, const double* X, std::int64_t begin, std::int64_t end,
                           const ColumnPanels& Y, double* out) {
    metric_rows_to_panels(m, contiguous_matrix(X, end, Y.features()), begin, end, Y, out, Y.rows());
}

// Rows of Y packed at a time by the blocked kernels: about 1 MiB of panels,
// so that a block stays in a core's cache while rows of X sweep over it, and
// the scratch stays small whatever the size of Y.
inline std::int64_t panel_block_rows(std::int64_t d) {
    constexpr std::int64_t kBudget = (std::int64_t{1} << 20) / static_cast<std::int64_t>(sizeof(double));
    const std::int64_t rows = kBudget / std::max<std::int64_t>(d, 1);
    return std::max(ColumnPanels::kWidth, rows / ColumnPanels::kWidth * ColumnPanels::kWidth);
}

// No work after a finished block of entries.
struct NoBlockHook {
    void operator()(std::int64_t, std::int64_t, std::int64_t, std::int64_t) const {}
};

// Rows [begin, end) of the (X.rows, Y.rows) pairwise matrix into a C-contiguous
// out, for two strided matrices with the same feature count. Y is packed one
// block of rows at a time into panels owned by this call (std::bad_alloc when
// they cannot be allocated), so concurrent calls on disjoint row ranges share
// nothing but their read-only inputs. Whenever the entries of rows [i0, i1)
// and columns [j0, j1) are complete, done(i0, i1, j0, j1) runs (finishing work
// on entries still in cache).
template <class M, class BlockHook = NoBlockHook>
void metric_rows_blocked(const M& m, const StridedMatrix& X, std::int64_t begin, std::int64_t end,
                         const StridedMatrix& Y, double* out, const BlockHook& done = BlockHook{}) {
    if (begin >= end) return;
    const std::int64_t block = panel_block_rows(Y.cols);
    ColumnPanels panels;
    for (std::int64_t j0 = 0; j0 < Y.rows; j0 += block) {
        const StridedMatrix part{Y.data + j0 * Y.row_stride, std::min(block, Y.rows - j0), Y.cols,
                                 Y.row_stride, Y.col_stride};
        panels.assign(part, m);
        metric_rows_to_panels(m, X, begin, end, panels, out + j0, Y.rows,
                              [&](std::int64_t i0, std::int64_t i1) { done(i0, i1, j0, j0 + part.rows); });
    }
}

// The whole (X.rows, Y.rows) pairwise matrix on the calling thread, with the
// same finishing hook.
template <class M, class BlockHook = NoBlockHook>
void metric_pairwise(const M& m, const StridedMatrix& X, const StridedMatrix& Y, double* out,
                     const BlockHook& done = BlockHook{}) {
    metric_rows_blocked(m, X, 0, X.rows, Y, out, done);
}

// ---- Mahalanobis form of one pair, rows of VI side by side ----------------------

// The value of mahalanobis_form (the same operations in the same order), with
// the row sums tmp_l = sum over k of VI[l][k] * diff_k run through the
// packed-panel kernel: rows of VI are packed eight to a panel, a block of
// rows at a time, and diff runs against them as one row of X, so each panel
// keeps eight rows' sums in vector lanes while every sum still adds its
// columns in increasing order (each product formed as diff_k * VI[l][k], the
// same value). The panels pay off only where VI is packed by transposes; else
// this is mahalanobis_form itself. diff and tmp are work vectors of length d;
// allocates the panel scratch (std::bad_alloc on failure).
template <class RX, class RY>
double mahalanobis_form_by_panels(RX x, RY y, const StridedMatrix& VI, std::int64_t d, double* diff,
                                  double* tmp) {
    if (!ColumnPanels::packs_by_transposes(VI)) return mahalanobis_form(x, y, VI, d, diff, tmp);
    for (std::int64_t k = 0; k < d; ++k) diff[k] = x[k] - y[k];
    metric_rows_blocked(metric::Dot{}, contiguous_matrix(diff, 1, d), 0, 1, VI, tmp);
    return accumulate(metric::Dot{}, ContiguousReader{tmp}, ContiguousReader{diff}, d);
}

// ---- Power one half of many values -----------------------------------------------

namespace root_detail {

// Values go a chunk at a time: the square roots of whole lane values are
// stored at once, the values whose root is not certainly pow's are noted, and
// pow is called for those after the chunk (out of the vector loop, so no call
// interrupts it).
inline constexpr std::int64_t kChunk = 256;

struct PendingRoots {  // positions in the chunk and values left to pow
    std::int64_t at[kChunk];
    double value[kChunk];
    std::int64_t count = 0;
};

// Square roots of chunk[0, k) in place for the largest whole number of lane
// values k <= len, every value whose root is not certainly pow's noted in
// pending; returns k.
using RootStep = std::int64_t (*)(double* chunk, std::int64_t len, PendingRoots& pending);

inline std::int64_t roots_base(double* chunk, std::int64_t len, PendingRoots& pending) {
    constexpr std::int64_t N = kLaneWidth;
    std::int64_t k = 0;
    for (; k + N <= len; k += N) {
        lanes s;
        std::memcpy(&s, chunk + k, sizeof s);
        const lanes r = sqrt_of(s);
        const lane_mask known = root_is_power_one_half(s, r);
        std::memcpy(chunk + k, &r, sizeof r);
        for (std::int64_t c = 0; c < N; ++c) {  // noted without a branch
            pending.at[pending.count] = k + c;
            pending.value[pending.count] = s[c];
            pending.count += known[c] == 0 ? 1 : 0;
        }
    }
    return k;
}

#if defined(ZX_PANELS_X86)
// root_is_power_one_half on eight lanes of the 512-bit unit, the same
// operations in the same order, as a lane mask.
[[gnu::target("avx512f")]] inline __mmask8 root_is_power_one_half_512(__m512d s, __m512d r) {
    const __mmask8 in_range = _mm512_cmp_pd_mask(s, _mm512_set1_pd(0x1p-900), _CMP_GE_OQ) &
                              _mm512_cmp_pd_mask(s, _mm512_set1_pd(0x1p1000), _CMP_LE_OQ);
    const __m512d binade = _mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(r), _mm512_set1_epi64(0x7ff0000000000000LL)));
    const __mmask8 not_binade_edge = _mm512_cmp_pd_mask(r, binade, _CMP_NEQ_UQ);
    const __m512d ulp = _mm512_mul_pd(binade, _mm512_set1_pd(0x1p-52));
    const __m512d c = _mm512_mul_pd(r, _mm512_set1_pd(134217729.0));
    const __m512d rh = _mm512_sub_pd(c, _mm512_sub_pd(c, r));
    const __m512d rl = _mm512_sub_pd(r, rh);
    const __m512d hi = _mm512_mul_pd(r, r);
    const __m512d rhrl = _mm512_mul_pd(rh, rl);
    __m512d lo = _mm512_sub_pd(_mm512_mul_pd(rh, rh), hi);
    lo = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(lo, rhrl), rhrl), _mm512_mul_pd(rl, rl));
    const __m512d residual = _mm512_sub_pd(_mm512_sub_pd(s, hi), lo);
    const __m512d size = _mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(residual), _mm512_set1_epi64(0x7fffffffffffffffLL)));
    const __m512d bound = _mm512_mul_pd(_mm512_mul_pd(ulp, r), _mm512_set1_pd(0.8749));
    return in_range & not_binade_edge & _mm512_cmp_pd_mask(size, bound, _CMP_LT_OQ);
}

[[gnu::target("avx512f")]] inline std::int64_t roots_avx512(double* chunk, std::int64_t len, PendingRoots& pending) {
    const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    std::int64_t k = 0;
    for (; k + 8 <= len; k += 8) {
        const __m512d s = _mm512_loadu_pd(chunk + k);
        const __m512d r = _mm512_maskz_sqrt_pd(panel_detail::kAllLanes, s);
        const __mmask8 unknown = static_cast<__mmask8>(~root_is_power_one_half_512(s, r));
        _mm512_storeu_pd(chunk + k, r);
        // The unknown lanes' positions and values, packed without a branch.
        _mm512_mask_compressstoreu_epi64(pending.at + pending.count, unknown,
                                         _mm512_add_epi64(lane, _mm512_set1_epi64(k)));
        _mm512_mask_compressstoreu_pd(pending.value + pending.count, unknown, s);
        pending.count += __builtin_popcount(static_cast<unsigned>(unknown));
    }
    return k;
}
#endif

// v[k] = pow(v[k], 0.5) for k in [0, n), square roots by step.
inline void power_one_half_chunks(double* v, std::int64_t n, RootStep step) {
    PendingRoots pending;
    for (std::int64_t k0 = 0; k0 < n; k0 += kChunk) {
        double* chunk = v + k0;
        const std::int64_t len = std::min(kChunk, n - k0);
        pending.count = 0;
        for (std::int64_t k = step(chunk, len, pending); k < len; ++k) {
            pending.at[pending.count] = k;
            pending.value[pending.count] = chunk[k];
            ++pending.count;
        }
        for (std::int64_t q = 0; q < pending.count; ++q) {
            chunk[pending.at[q]] = PowerOneHalf::apply(pending.value[q]);
        }
    }
}

}  // namespace root_detail

// v[k] = pow(v[k], 0.5) for k in [0, n): the square root where it is
// certainly pow's value (root_is_power_one_half), pow itself elsewhere.
inline void power_one_half_all(double* v, std::int64_t n) {
#if defined(ZX_PANELS_X86)
    if (panel_vector_bits() >= 512) {
        root_detail::power_one_half_chunks(v, n, &root_detail::roots_avx512);
        return;
    }
#endif
    root_detail::power_one_half_chunks(v, n, &root_detail::roots_base);
}

// ---- Many pairs: Y transposed into columns --------------------------------------

// Transposed copy of a row-major (m, d) matrix: out[f * m + j] = X[j * d + f].
// Lets the row kernels below keep many independent pair sums in flight.
inline void transpose_rows(const double* X, std::int64_t m, std::int64_t d, double* out) {
    constexpr std::int64_t kTile = 64;
    for (std::int64_t j0 = 0; j0 < m; j0 += kTile) {
        const std::int64_t j1 = std::min(j0 + kTile, m);
        for (std::int64_t f = 0; f < d; ++f) {
            double* dst = out + f * m;
            for (std::int64_t j = j0; j < j1; ++j) dst[j] = X[j * d + f];
        }
    }
}

// out[j] = m(x, column j) for j in [0, m_cols), from one contiguous vector x
// (length d) and a transposed point set XT (d, m_cols) written as
// XT[f * m_cols + j] (raw values: a metric's load is applied here). The loop
// runs over features outermost, so independent pairs are vectorised while
// every pair's own fold still adds features in increasing order.
template <class M>
void metric_to_columns(const M& m, const double* x, const double* XT, std::int64_t m_cols,
                       std::int64_t d, double* out) {
    constexpr std::int64_t kTile = 512;
    using Acc = typename M::acc_type;
    // A single-sum fold accumulates in out itself, a wider one on the stack.
    constexpr bool in_place = std::is_same_v<Acc, double>;
    Acc scratch[in_place ? 1 : kTile];
    for (std::int64_t j0 = 0; j0 < m_cols; j0 += kTile) {
        const std::int64_t len = std::min(kTile, m_cols - j0);
        Acc* acc = scratch;
        if constexpr (in_place) acc = out + j0;
        for (std::int64_t j = 0; j < len; ++j) acc[j] = m.init();
        for (std::int64_t f = 0; f < d; ++f) {
            const double a = load_value(m, x[f]);
            const double* col = XT + f * m_cols + j0;
            for (std::int64_t j = 0; j < len; ++j) acc[j] = m.reduce(acc[j], m.map(a, load_value(m, col[j])));
        }
        for (std::int64_t j = 0; j < len; ++j) out[j0 + j] = m.project(acc[j]);
    }
}

// ---- Squared Euclidean shorthands used by the learning kernels ------------------

// Σ_f (x[f] − y[f])·(x[f] − y[f]) over two contiguous vectors of length d.
inline double sqeuclidean(const double* x, const double* y, std::int64_t d) {
    return pair_value(metric::SqEuclidean{}, x, y, d);
}

// Squared Euclidean distances from x (length d) to every column of XT (d, m):
// out[j], each the same ordered sum as sqeuclidean(x, row j).
inline void sqeuclidean_to_columns(const double* x, const double* XT, std::int64_t m,
                                   std::int64_t d, double* out) {
    metric_to_columns(metric::SqEuclidean{}, x, XT, m, d, out);
}

}  // namespace zx
