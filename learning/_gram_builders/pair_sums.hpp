// Pairwise feature sums between the rows of two sample matrices, the core of
// every Gram matrix of this module. Pure C++ over contiguous buffers; the
// caller has validated the inputs and allocated the result.
//
// For row x of X and row y of Y, a pair sum is S = sum over k = 0 .. d-1 of
// term(x_k, y_k), added in increasing k into one accumulator that starts at
// 0.0. The loops keep that order for every pair while computing many pairs
// side by side: Y is packed into panels of kPanel rows stored feature by
// feature, and a block of Kernel::kRows rows of X runs against one panel with
// all kRows x kPanel accumulators in registers, so independent pair sums
// vectorise and each loaded value of Y serves several rows of X.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"

namespace zx::gram {

inline constexpr std::int64_t kPanel = 8;  // rows of Y per panel

// Y (n, d) row-major, packed with every value passed through Kernel::load:
// panel p holds rows p*kPanel .. p*kPanel + kPanel - 1 as
// P[(p * d + k) * kPanel + w] = load(Y[(p*kPanel + w) * d + k]). Rows past n in
// the last panel hold 0.0; their sums are computed and never stored.
template <class Kernel>
std::vector<double> packed_panels(const double* Y, std::int64_t n, std::int64_t d) {
    const std::int64_t panels = (n + kPanel - 1) / kPanel;
    std::vector<double> P(static_cast<std::size_t>(panels * d * kPanel), 0.0);
    for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t rows = std::min(kPanel, n - p * kPanel);
        double* panel = P.data() + p * d * kPanel;
        for (std::int64_t w = 0; w < rows; ++w) {
            const double* y = Y + (p * kPanel + w) * d;
            for (std::int64_t k = 0; k < d; ++k) panel[k * kPanel + w] = Kernel::load(y[k]);
        }
    }
    return P;
}

namespace detail {

// R rows of X, loaded and interleaved as xl[k * R + r], against every panel:
// out[r * nY + j] = S(row r, Y row j).
template <class Kernel, std::int64_t R>
[[gnu::always_inline]] inline void block_sums_body(const double* xl, const double* P,
                                                   std::int64_t nY, std::int64_t d, double* out) {
    const std::int64_t panels = (nY + kPanel - 1) / kPanel;
    for (std::int64_t p = 0; p < panels; ++p) {
        const double* panel = P + p * d * kPanel;
        double s[R][kPanel];
        for (std::int64_t r = 0; r < R; ++r) {
            for (std::int64_t w = 0; w < kPanel; ++w) s[r][w] = 0.0;
        }
        for (std::int64_t k = 0; k < d; ++k) {
            const double* col = panel + k * kPanel;
            for (std::int64_t r = 0; r < R; ++r) {
                const double a = xl[k * R + r];
                for (std::int64_t w = 0; w < kPanel; ++w) s[r][w] = Kernel::add(s[r][w], a, col[w]);
            }
        }
        const std::int64_t j0 = p * kPanel;
        const std::int64_t valid = std::min(kPanel, nY - j0);
        for (std::int64_t r = 0; r < R; ++r) {
            for (std::int64_t w = 0; w < valid; ++w) out[r * nY + j0 + w] = s[r][w];
        }
    }
}

// The same loop compiled for a wider vector unit, chosen at run time. Only the
// vector width changes: every operation is still one IEEE double operation
// (no contraction into fused multiply-add), so the sums are bit-identical.
using BlockSums = void (*)(const double*, const double*, std::int64_t, std::int64_t, double*);

template <class Kernel, std::int64_t R>
void block_sums_base(const double* xl, const double* P, std::int64_t nY, std::int64_t d,
                     double* out) {
    block_sums_body<Kernel, R>(xl, P, nY, d, out);
}

template <class Kernel, std::int64_t R>
[[gnu::target("avx2")]] void block_sums_avx2(const double* xl, const double* P, std::int64_t nY,
                                             std::int64_t d, double* out) {
    block_sums_body<Kernel, R>(xl, P, nY, d, out);
}

template <class Kernel, std::int64_t R>
BlockSums pick_block_sums() {
    if (__builtin_cpu_supports("avx2")) return &block_sums_avx2<Kernel, R>;
    return &block_sums_base<Kernel, R>;
}

// Rows [i0, i0 + R) of the result: pair sums, then finish in place.
template <class Kernel, std::int64_t R, class Finish>
void row_block(const double* X, std::int64_t i0, const double* P, std::int64_t nY, std::int64_t d,
               double* out, const Finish& finish, BlockSums sums, double* xl) {
    for (std::int64_t k = 0; k < d; ++k) {
        for (std::int64_t r = 0; r < R; ++r) xl[k * R + r] = Kernel::load(X[(i0 + r) * d + k]);
    }
    double* rows = out + i0 * nY;
    sums(xl, P, nY, d, rows);
    for (std::int64_t r = 0; r < R; ++r) {
        double* o = rows + r * nY;
        for (std::int64_t j = 0; j < nY; ++j) o[j] = finish(i0 + r, j, o[j]);
    }
}

}  // namespace detail

// out[i * nY + j] = finish(i, j, S(i, j)) for every row i of X (nX, d) and
// column j, with P the panels of Y packed by packed_panels<Kernel>. Kernel
// provides load(v) (applied to every value of X and Y before the term) and
// add(acc, x, y) (one term added to the accumulator). Rows of the result are
// split over worker threads by the learning-kernel policy (rows nX, work nY);
// each entry is computed by the same operations whatever the split.
template <class Kernel, class Finish>
void pair_sum_matrix(const double* X, std::int64_t nX, const double* P, std::int64_t nY,
                     std::int64_t d, double* out, const Finish& finish) {
    constexpr std::int64_t R = Kernel::kRows;
    const detail::BlockSums block_sums = detail::pick_block_sums<Kernel, R>();
    const detail::BlockSums row_sums = detail::pick_block_sums<Kernel, 1>();
    parallel_for_rows(nX, nY, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        std::vector<double> xl(static_cast<std::size_t>(d * R));
        std::int64_t i = begin;
        for (; i + R <= end; i += R) {
            detail::row_block<Kernel, R>(X, i, P, nY, d, out, finish, block_sums, xl.data());
        }
        for (; i < end; ++i) detail::row_block<Kernel, 1>(X, i, P, nY, d, out, finish, row_sums, xl.data());
    });
}

// 1e-12 floor of a denominator, NaN kept: 1e-12 when 1e-12 > v, else v.
inline double floor_denominator(double v) { return 1e-12 > v ? 1e-12 : v; }

// The terms of the Gram kernels. kRows: rows of X per block, enough
// independent accumulators to hide the add latency without spilling (the
// division-bound chi-squared terms need fewer).
struct DotTerm {  // x * y (the RBF dot product)
    static constexpr std::int64_t kRows = 4;
    static double load(double v) { return v; }
    static double add(double acc, double x, double y) { return acc + x * y; }
};

struct AbsDiffTerm {  // |x - y| (Manhattan distance)
    static constexpr std::int64_t kRows = 4;
    static double load(double v) { return v; }
    static double add(double acc, double x, double y) { return acc + std::fabs(x - y); }
};

struct Chi2Term {  // (x - y)^2 / floor(x + y)
    static constexpr std::int64_t kRows = 2;
    static double load(double v) { return v; }
    static double add(double acc, double x, double y) {
        const double t = x - y;
        return acc + (t * t) / floor_denominator(x + y);
    }
};

struct AdditiveChi2Term {  // ((x + x) * y) / floor(x + y)
    static constexpr std::int64_t kRows = 2;
    static double load(double v) { return v; }
    static double add(double acc, double x, double y) {
        return acc + ((x + x) * y) / floor_denominator(x + y);
    }
};

struct HellingerTerm {  // sqrt(x) * sqrt(y): every value enters through its square root
    static constexpr std::int64_t kRows = 4;
    static double load(double v) { return std::sqrt(v); }
    static double add(double acc, double x, double y) { return acc + x * y; }
};

}  // namespace zx::gram
