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
// matrix kernels below (panels, columns) vectorise across independent pairs
// and run every pair's own fold in exactly that order, so all entry points
// give bit-identical results.
//
// The pybind11 modules floor denominators with FloorKeepNan, the typed-buffer
// modules with FloorReplaceNan; the Euclidean root is a policy (ClampedSqrt,
// PlainSqrt, PowerOneHalf) chosen by each module.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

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
inline lanes abs_of(lanes v) {
    return std::bit_cast<lanes>(std::bit_cast<lane_mask>(v) & 0x7fffffffffffffffLL);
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
    static double apply(double s) { return std::sqrt(0.0 > s ? 0.0 : s); }
};

// IEEE square root of s (NaN for a negative s).
struct PlainSqrt {
    static double apply(double s) { return std::sqrt(s); }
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

// An accumulator's start value in every lane, and lane c of a lane accumulator.
inline lanes splat_acc(double v) { return splat<lanes>(v); }
inline SumPair<lanes> splat_acc(Sums2 v) { return {splat<lanes>(v.a), splat<lanes>(v.b)}; }
inline SumTriple<lanes> splat_acc(Sums3 v) {
    return {splat<lanes>(v.a), splat<lanes>(v.b), splat<lanes>(v.c)};
}
inline double lane_at(lanes v, std::int64_t c) { return v[c]; }
inline Sums2 lane_at(SumPair<lanes> v, std::int64_t c) { return {v.a[c], v.b[c]}; }
inline Sums3 lane_at(SumTriple<lanes> v, std::int64_t c) { return {v.a[c], v.b[c], v.c[c]}; }

// ---- The metrics ------------------------------------------------------------
//
// map and reduce are templates over V = double or lanes (the same expression
// text serves both); project works on one pair's accumulator. A metric whose
// map only takes doubles (Minkowski: pow per term) is folded one pair at a time.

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
    static double project(acc_type s) { return s; }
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
    static double project(acc_type s) { return Root::apply(s); }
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
    static double project(acc_type s) { return s.a / Floor::apply(s.b); }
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
    double length;
    explicit Hamming(std::int64_t d) : length(static_cast<double>(d)) {}
    template <class V>
    static V map(V x, V y) {
        return x != y ? splat<V>(1.0) : splat<V>(0.0);
    }
    double project(acc_type s) const { return s / length; }
};

// Truth v ≠ 0 (NaN true, ±0.0 false): (uni − inter) / FloorReplaceNan(uni).
struct Jaccard : SumOfPairs {  // a = inter, b = uni
    template <class V>
    static SumPair<V> map(V x, V y) {
        const V zero = splat<V>(0.0), one = splat<V>(1.0);
        const auto tx = x != zero, ty = y != zero;
        return SumPair<V>{(tx & ty) ? one : zero, (tx | ty) ? one : zero};
    }
    static double project(acc_type s) { return (s.b - s.a) / FloorReplaceNan::apply(s.b); }
};

}  // namespace metric

// Whether a metric folds lanes (its map takes lanes) or one pair at a time.
template <class M>
inline constexpr bool folds_lanes = requires(const M& m, lanes v) { m.map(v, v); };

// ---- One pair -----------------------------------------------------------------

// The one fold of a pair: acc over k = 0 .. d-1 in increasing order.
template <class M, class RX, class RY>
typename M::acc_type accumulate(const M& m, RX x, RY y, std::int64_t d) {
    typename M::acc_type acc = m.init();
    for (std::int64_t k = 0; k < d; ++k) acc = m.reduce(acc, m.map(x[k], y[k]));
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
// stored. One row of X against one panel keeps kWidth independent pair folds
// in registers while each fold still adds its features in increasing order.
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
    // enough (std::bad_alloc when it has to grow and cannot).
    void assign(const StridedMatrix& Y) {
        n_ = Y.rows;
        d_ = Y.cols;
        const auto size = static_cast<std::size_t>(panels_for(n_) * kWidth * std::max<std::int64_t>(d_, 1));
        if (data_.size() < size) data_.resize(size);
        pack(Y);
    }

    // Fills the panels from Y (n rows, d features, any strides).
    void pack(const StridedMatrix& Y) {
        for (std::int64_t p = 0; p < panels(); ++p) {
            double* dst = panel(p);
            for (std::int64_t c = 0; c < kWidth; ++c) {
                const std::int64_t j = p * kWidth + c;
                if (j < n_) {
                    const StridedReader yj = Y.row(j);
                    for (std::int64_t f = 0; f < d_; ++f) dst[f * kWidth + c] = yj[f];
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
    double* panel(std::int64_t p) { return data_.data() + p * kWidth * d_; }
    std::int64_t n_ = 0;
    std::int64_t d_ = 0;
    std::vector<double> data_;
};

// out[j] = m(x, Y row j) for j = 0 .. n-1, Y given as packed panels; x is read
// through a reader (contiguous or strided), out is contiguous. A lane metric
// folds one panel as one lanes value per feature; the others fold the panel's
// pairs side by side in scalars.
template <class M, class RX>
void metric_row_to_panels(const M& m, RX x, const ColumnPanels& Y, double* out) {
    constexpr std::int64_t W = ColumnPanels::kWidth;
    const std::int64_t n = Y.rows(), d = Y.features();
    for (std::int64_t p = 0; p < Y.panels(); ++p) {
        const double* P = Y.panel(p);
        const std::int64_t j0 = p * W;
        const std::int64_t len = std::min(W, n - j0);
        if constexpr (folds_lanes<M>) {
            constexpr std::int64_t G = W / kLaneWidth;
            decltype(splat_acc(m.init())) acc[G];
            for (std::int64_t g = 0; g < G; ++g) acc[g] = splat_acc(m.init());
            for (std::int64_t f = 0; f < d; ++f) {
                const lanes a = splat<lanes>(x[f]);
                const double* col = P + f * W;
#pragma GCC unroll 8
                for (std::int64_t g = 0; g < G; ++g) {
                    lanes y;
                    std::memcpy(&y, col + g * kLaneWidth, sizeof y);
                    acc[g] = m.reduce(acc[g], m.map(a, y));
                }
            }
            if (len == W) {
#pragma GCC unroll 8
                for (std::int64_t c = 0; c < W; ++c) {
                    out[j0 + c] = m.project(lane_at(acc[c / kLaneWidth], c % kLaneWidth));
                }
            } else {
                for (std::int64_t c = 0; c < len; ++c) {
                    out[j0 + c] = m.project(lane_at(acc[c / kLaneWidth], c % kLaneWidth));
                }
            }
        } else {
            typename M::acc_type acc[W];
            for (std::int64_t c = 0; c < W; ++c) acc[c] = m.init();
            for (std::int64_t f = 0; f < d; ++f) {
                const double a = x[f];
                const double* col = P + f * W;
                for (std::int64_t c = 0; c < W; ++c) acc[c] = m.reduce(acc[c], m.map(a, col[c]));
            }
            for (std::int64_t c = 0; c < len; ++c) out[j0 + c] = m.project(acc[c]);
        }
    }
}

// Rows [begin, end) of the (n_X, n) pairwise matrix of a C-contiguous X
// (n_X, d) against the packed Y, written to a C-contiguous out.
template <class M>
void metric_rows_to_panels(const M& m, const double* X, std::int64_t begin, std::int64_t end,
                           const ColumnPanels& Y, double* out) {
    const std::int64_t n = Y.rows(), d = Y.features();
    for (std::int64_t i = begin; i < end; ++i) {
        metric_row_to_panels(m, ContiguousReader{X + i * d}, Y, out + i * n);
    }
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
        panels.assign(part);
        for (std::int64_t i = begin; i < end; ++i) {
            metric_row_to_panels(m, X.row(i), panels, out + i * Y.rows + j0);
        }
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
// XT[f * m_cols + j]. The loop runs over features outermost, so independent
// pairs are vectorised while every pair's own fold still adds features in
// increasing order.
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
            const double a = x[f];
            const double* col = XT + f * m_cols + j0;
            for (std::int64_t j = 0; j < len; ++j) acc[j] = m.reduce(acc[j], m.map(a, col[j]));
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
