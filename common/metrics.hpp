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
// hardware propagates and IEEE leaves open). The one many-pairs kernel packs Y into column panels and runs a
// block of rows of X against each panel; on x86-64 a variant compiled for the
// 256-bit vector unit is chosen at run time (the same operations, wider).
//
// A metric may also give load(v): every value of X and Y passes through it
// before map (the Hellinger affinity enters through square roots); panels are
// packed with it applied.
//
// The pybind11 modules floor denominators with FloorKeepNan, the typed-buffer
// modules with FloorReplaceNan; the Euclidean root is a policy (ClampedSqrt,
// PlainSqrt, PowerOneHalf) chosen by each module.
#pragma once

#include <algorithm>
#include <concepts>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zx {

// ---- Lanes: several independent pairs side by side -------------------------

// kLaneWidth doubles held in one vector value (GCC/Clang vector extension, the
// width of the baseline vector registers). Lane c of every operation belongs to
// pair c alone, so folding lanes gives each pair exactly the scalar fold.
inline constexpr std::int64_t kLaneWidth = 2;

using lanes = double __attribute__((vector_size(kLaneWidth * sizeof(double))));
using lane_mask = std::int64_t __attribute__((vector_size(kLaneWidth * sizeof(double))));

// value broadcast to V (a double or lanes).
template <class V>
V splat(double value) {
    if constexpr (std::is_same_v<V, double>) {
        return value;
    } else {
        V v;
        for (std::int64_t c = 0; c < kLaneWidth; ++c) v[c] = value;
        return v;
    }
}

// abs(v): the sign bit cleared (what fabs does, NaN included).
inline double abs_of(double v) { return std::fabs(v); }
inline lanes abs_of(lanes v) { return (lanes)((lane_mask)v & 0x7fffffffffffffffLL); }

// IEEE square root, lane by lane (correctly rounded: the same bits as the
// scalar square root of each lane).
inline double sqrt_of(double v) { return std::sqrt(v); }
inline lanes sqrt_of(lanes v) {
#if defined(__SSE2__)
    static_assert(kLaneWidth == 2, "lanes are one SSE2 register");
    return (lanes)_mm_sqrt_pd((__m128d)v);
#else
    lanes r;
    for (std::int64_t c = 0; c < kLaneWidth; ++c) r[c] = std::sqrt(v[c]);
    return r;
#endif
}

// ---- The 1e-12 denominator floor ------------------------------------------

inline constexpr double kDenominatorFloor = 1e-12;

// NaN-keeping form: 1e-12 if 1e-12 > v, else v. A NaN v stays NaN.
struct FloorKeepNan {
    template <class V>
    static V apply(V v) {
        const V floor = splat<V>(kDenominatorFloor);
        return floor > v ? floor : v;
    }
};

// NaN-replacing form: v if v > 1e-12, else 1e-12. A NaN v becomes 1e-12.
struct FloorReplaceNan {
    template <class V>
    static V apply(V v) {
        const V floor = splat<V>(kDenominatorFloor);
        return v > floor ? v : floor;
    }
};

// ---- Square roots ----------------------------------------------------------

// IEEE square root of (0.0 if 0.0 > s else s); a NaN s stays NaN.
struct ClampedSqrt {
    template <class V>
    static V apply(V s) {
        const V zero = splat<V>(0.0);
        return sqrt_of(zero > s ? zero : s);
    }
};

// IEEE square root of s (NaN for a negative s).
struct PlainSqrt {
    template <class V>
    static V apply(V s) {
        return sqrt_of(s);
    }
};

// The math library's pow(s, 0.5): a call of the power function, which differs
// from the square root at -0.0 and -inf.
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
SumPair<T> operator+(SumPair<T> s, SumPair<T> t) {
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
SumTriple<T> operator+(SumTriple<T> s, SumTriple<T> t) {
    return SumTriple<T>{s.a + t.a, s.b + t.b, s.c + t.c};
}
using Sums3 = SumTriple<double>;

// An accumulator's start value in every lane of V (V = double: the value
// itself), and lane c of a lane accumulator.
template <class V>
V splat_acc(double v) {
    return splat<V>(v);
}
template <class V>
SumPair<V> splat_acc(Sums2 v) {
    return {splat<V>(v.a), splat<V>(v.b)};
}
template <class V>
SumTriple<V> splat_acc(Sums3 v) {
    return {splat<V>(v.a), splat<V>(v.b), splat<V>(v.c)};
}
inline double lane_at(lanes v, std::int64_t c) { return v[c]; }
inline Sums2 lane_at(SumPair<lanes> v, std::int64_t c) { return {v.a[c], v.b[c]}; }
inline Sums3 lane_at(SumTriple<lanes> v, std::int64_t c) { return {v.a[c], v.b[c], v.c[c]}; }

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
    static V reduce(V s, V t) {
        return s + t;
    }
    template <class V>
    static V project(V s) {
        return s;
    }
};

// Two sums side by side, the result left to the metric's project.
struct SumOfPairs {
    using acc_type = Sums2;
    static acc_type init() { return Sums2{0.0, 0.0}; }
    template <class V>
    static SumPair<V> reduce(SumPair<V> s, SumPair<V> t) {
        return s + t;
    }
};

// Σ (x − y)·(x − y).
struct SqEuclidean : SumOfTerms {
    template <class V>
    static V map(V x, V y) {
        const V t = x - y;
        return t * t;
    }
};

// Root(Σ (x − y)·(x − y)), Root one of ClampedSqrt, PlainSqrt, PowerOneHalf.
template <class Root>
struct Euclidean : SqEuclidean {
    template <class V>
    static auto project(V s) -> decltype(Root::apply(s)) {
        return Root::apply(s);
    }
};

// Σ abs(x − y).
struct Manhattan : SumOfTerms {
    template <class V>
    static V map(V x, V y) {
        return abs_of(x - y);
    }
};

// Largest abs(x − y), starting at +0.0; a NaN difference never compares
// greater, so it is skipped.
struct Chebyshev : SumOfTerms {
    static constexpr bool kWideLanes = false;
    template <class V>
    static V map(V x, V y) {
        return abs_of(x - y);
    }
    template <class V>
    static V reduce(V m, V a) {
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
    static V map(V x, V y) {
        return abs_of(x - y) / Floor::apply(abs_of(x) + abs_of(y));
    }
};

// Σ abs(x − y) / Floor(Σ abs(x + y)), both sums in one pass.
template <class Floor>
struct BrayCurtis : SumOfPairs {  // a = num, b = den
    template <class V>
    static SumPair<V> map(V x, V y) {
        return SumPair<V>{abs_of(x - y), abs_of(x + y)};
    }
    template <class V>
    static V project(SumPair<V> s) {
        return s.a / Floor::apply(s.b);
    }
};

// Σ x·y (with x = y: the squared norm of a vector).
struct Dot : SumOfTerms {
    template <class V>
    static V map(V x, V y) {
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
    static SumTriple<V> map(V x, V y) {
        return SumTriple<V>{x * y, x * x, y * y};
    }
    template <class V>
    static SumTriple<V> reduce(SumTriple<V> s, SumTriple<V> t) {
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
    static V map(V x, V y) {
        return x != y ? splat<V>(1.0) : splat<V>(0.0);
    }
    template <class V>
    V project(V s) const {
        return s / splat<V>(length);
    }
};

// Truth v ≠ 0 (NaN true, ±0.0 false): (uni − inter) / FloorReplaceNan(uni).
struct Jaccard : SumOfPairs {  // a = inter, b = uni
    static constexpr bool kWideLanes = false;
    template <class V>
    static SumPair<V> map(V x, V y) {
        const V zero = splat<V>(0.0), one = splat<V>(1.0);
        const auto tx = x != zero, ty = y != zero;
        return SumPair<V>{(tx & ty) ? one : zero, (tx | ty) ? one : zero};
    }
    template <class V>
    static V project(SumPair<V> s) {
        return (s.b - s.a) / FloorReplaceNan::apply(s.b);
    }
};

// Σ (x − y)·(x − y) / Floor(x + y): the chi-squared sum, each term's own
// denominator floored.
template <class Floor>
struct ChiSquared : SumOfTerms {
    template <class V>
    static V map(V x, V y) {
        const V t = x - y;
        return (t * t) / Floor::apply(x + y);
    }
};

// Σ ((x + x)·y) / Floor(x + y): the additive chi-squared sum (x from X, y from Y).
template <class Floor>
struct AdditiveChiSquared : SumOfTerms {
    template <class V>
    static V map(V x, V y) {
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
template <class M>
inline constexpr bool projects_lanes =
    folds_lanes<M> && requires(const M& m, decltype(splat_acc<lanes>(m.init())) acc) {
        { m.project(acc) } -> std::same_as<lanes>;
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
    ColumnPanels(std::int64_t n, std::int64_t d)
        : n_(n), d_(d),
          data_(static_cast<std::size_t>(panels_for(n) * kWidth * std::max<std::int64_t>(d, 1))) {}

    static std::int64_t panels_for(std::int64_t n) { return (n + kWidth - 1) / kWidth; }

    // Packs Y (any rows and features), reusing the storage when it is large
    // enough (std::bad_alloc when it has to grow and cannot). With a metric m,
    // every value is stored as m's load of it (the form m's map reads).
    void assign(const StridedMatrix& Y) { assign(Y, AsStored{}); }
    template <class M>
    void assign(const StridedMatrix& Y, const M& m) {
        n_ = Y.rows;
        d_ = Y.cols;
        const auto size = static_cast<std::size_t>(panels_for(n_) * kWidth * std::max<std::int64_t>(d_, 1));
        if (data_.size() < size) data_.resize(size);
        pack(Y, m);
    }

    // Fills the panels from Y (n rows, d features, any strides), optionally
    // through m's load.
    void pack(const StridedMatrix& Y) { pack(Y, AsStored{}); }
    template <class M>
    void pack(const StridedMatrix& Y, const M& m) {
        for (std::int64_t p = 0; p < panels(); ++p) {
            double* dst = panel(p);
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

    std::int64_t rows() const { return n_; }
    std::int64_t features() const { return d_; }
    std::int64_t panels() const { return panels_for(n_); }
    const double* panel(std::int64_t p) const { return data_.data() + p * kWidth * d_; }

private:
    struct AsStored {};  // no load: values packed as they are
    double* panel(std::int64_t p) { return data_.data() + p * kWidth * d_; }
    std::int64_t n_ = 0;
    std::int64_t d_ = 0;
    std::vector<double> data_;
};

// Rows of X run against one panel at a time by the wide variant: enough rows
// that each loaded panel value serves several rows and the independent folds
// hide the operation latency, few enough that every accumulator stays in a
// register.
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

// Whether the wide-vector variant of the panel kernel serves the metric: every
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
        static_assert(std::is_same_v<V, lanes>);
        if (len == kWidth) {
#pragma GCC unroll 8
            for (std::int64_t g = 0; g < kWidth / kLaneWidth; ++g) {
                if constexpr (projects_lanes<M>) {
                    const lanes r = m.project(acc[g]);
                    std::memcpy(out + g * kLaneWidth, &r, sizeof r);
                } else {
                    for (std::int64_t c = 0; c < kLaneWidth; ++c) {
                        out[g * kLaneWidth + c] = m.project(lane_at(acc[g], c));
                    }
                }
            }
        } else {
            for (std::int64_t c = 0; c < len; ++c) {
                if constexpr (projects_lanes<M>) {
                    out[c] = m.project(acc[c / kLaneWidth])[c % kLaneWidth];
                } else {
                    out[c] = m.project(lane_at(acc[c / kLaneWidth], c % kLaneWidth));
                }
            }
        }
    }
}

// R rows of X (xs.value(f, r)) against every panel of Y: row r's results go
// to out + r * ld. V is lanes (explicit two-wide vectors) or double (scalar
// text over the kWidth independent folds, which the compiler vectorises to the
// width of the function's target). Either way each pair is folded by its own
// chain of single IEEE operations in feature order.
template <class V, std::int64_t R, class M, class XS>
[[gnu::always_inline]] inline void panel_rows_body(const M& m, XS xs, const ColumnPanels& Y, double* out,
                                                   std::int64_t ld) {
    constexpr std::int64_t N = sizeof(V) / sizeof(double);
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
#pragma GCC unroll 4
            for (std::int64_t r = 0; r < R; ++r) {
                const V a = splat<V>(xs.value(f, r));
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
template <class M, std::int64_t R>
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZX_PANELS_AVX2 1
// The same folds compiled for the 256-bit vector unit, chosen at run time. Only
// the vector width changes: every operation is still one IEEE double operation
// (the target adds no fused multiply-add, and contraction is off), so every
// pair gets the baseline's value.
template <class M, std::int64_t R>
[[gnu::target("avx2")]] void panel_rows_avx2(const M& m, const double* xl, const ColumnPanels& Y, double* out,
                                             std::int64_t ld) {
    panel_rows_body<double, R>(m, InterleavedRows{xl, R}, Y, out, ld);
}
#endif

// The wide variant serves blocks of rows: for a single row the compiler
// vectorises the feature loop instead of the independent folds, and the
// baseline lanes are faster.
template <class M, std::int64_t R>
PanelRows<M, R> pick_panel_rows() {
#if defined(ZX_PANELS_AVX2)
    if constexpr (wide_lanes_of<M> && R > 1) {
        if (__builtin_cpu_supports("avx2")) return &panel_rows_avx2<M, R>;
    }
#endif
    return &panel_rows_base<M, R>;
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
    constexpr std::int64_t R = wide_lanes_of<M> ? block_rows_of<M> : 1;
    const auto block = panel_detail::pick_panel_rows<M, R>();
    const auto single = panel_detail::pick_panel_rows<M, 1>();
    std::vector<double> xl(static_cast<std::size_t>(d * R));
    for (std::int64_t i = begin; i < end;) {
        // Whole blocks of R rows, then the rest one row at a time.
        const std::int64_t rows = end - i >= R ? R : 1;
        for (std::int64_t r = 0; r < rows; ++r) {
            const StridedReader x = X.row(i + r);
            for (std::int64_t f = 0; f < d; ++f) xl[f * rows + r] = load_value(m, x[f]);
        }
        (rows == R ? block : single)(m, xl.data(), Y, out + i * ld, ld);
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

// Rows [begin, end) of the (X.rows, Y.rows) pairwise matrix into a C-contiguous
// out, for two strided matrices with the same feature count. Y is packed one
// block of rows at a time into panels owned by this call (std::bad_alloc when
// they cannot be allocated), so concurrent calls on disjoint row ranges share
// nothing but their read-only inputs.
template <class M>
void metric_rows_blocked(const M& m, const StridedMatrix& X, std::int64_t begin, std::int64_t end,
                         const StridedMatrix& Y, double* out) {
    if (begin >= end) return;
    const std::int64_t block = panel_block_rows(Y.cols);
    ColumnPanels panels;
    for (std::int64_t j0 = 0; j0 < Y.rows; j0 += block) {
        const StridedMatrix part{Y.data + j0 * Y.row_stride, std::min(block, Y.rows - j0), Y.cols,
                                 Y.row_stride, Y.col_stride};
        panels.assign(part, m);
        metric_rows_to_panels(m, X, begin, end, panels, out + j0, Y.rows);
    }
}

// The whole (X.rows, Y.rows) pairwise matrix on the calling thread.
template <class M>
void metric_pairwise(const M& m, const StridedMatrix& X, const StridedMatrix& Y, double* out) {
    metric_rows_blocked(m, X, 0, X.rows, Y, out);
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
