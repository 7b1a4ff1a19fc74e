// Pre-activation sums of the recurrent layers for a block of samples:
//
//   out[n, c] = start[n, c] + Σ_k a_1[n, k]·B_1[k, c] + Σ_k a_2[n, k]·B_2[k, c] + ...
//
// each sum kept in one double that starts at its start value and adds the
// rounded products one at a time, terms in the order given and k ascending
// within each term. The kernels vectorise across columns and keep several
// samples in flight, so every lane is one output with its own chain of single
// IEEE operations: no fused multiply-add (contraction is off for the whole
// build and the wide targets add none), no reordering, no blocked or pairwise
// partial sums. All operands are read in place through byte strides (any
// sign, alignment or size); outputs are rows of a contiguous double block.
// Knows no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zx::recurrent {

// a(n, k): entry k of sample row n, read through byte strides.
struct RowOperand {
    const char* data;         // row 0, entry 0
    std::ptrdiff_t row_step;  // bytes from one sample row to the next
    std::ptrdiff_t step;      // bytes from one entry to the next
};

// B(k, c): a weight matrix (or the block of its columns that the sum covers).
struct WeightOperand {
    const char* data;  // row 0, column 0 of the block
    std::ptrdiff_t row_step;
    std::ptrdiff_t col_step;
};

// One term Σ_k a[n, k]·B[k, c] for k = 0 .. depth-1.
struct SumTerm {
    RowOperand a;
    WeightOperand b;
    std::ptrdiff_t depth;
};

// The value each sum starts from: a bias row (row_step 0) or partial sums
// held in an earlier output (same layout as the output).
struct StartOperand {
    const char* data;
    std::ptrdiff_t row_step;
    std::ptrdiff_t col_step;
};

// Rows of a contiguous double block: out[n, c] at data[n * row_step + c].
struct OutRows {
    double* data;
    std::ptrdiff_t row_step;  // in doubles
};

inline constexpr int kMaxTerms = 2;

// One sum block: rows [0, rows) of every operand, columns [0, cols).
struct SumBlock {
    StartOperand start;
    SumTerm terms[kMaxTerms];
    int nterms = 0;
    OutRows out;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;
};

namespace sums_detail {

template <class V>
inline constexpr int lanes_of = sizeof(V) / sizeof(double);

// The lanes of V from adjacent columns of a weight row, in one load (a single
// column when V is a double: strided weights go column by column). Results
// leave through a reference: a vector returned by value from a function
// without the wide target would change its calling convention.
template <class V>
[[gnu::always_inline]] inline void load_columns(V& v, const char* p) {
    std::memcpy(&v, p, sizeof v);
}

// V lanes gathered one by one (start values: read once per tile).
template <class V>
[[gnu::always_inline]] inline void gather_columns(V& v, const char* p, std::ptrdiff_t col_step) {
    if constexpr (std::is_same_v<V, double>) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (int l = 0; l < lanes_of<V>; ++l) {
            double x;
            std::memcpy(&x, p + l * col_step, sizeof x);
            v[l] = x;
        }
    }
}

// R sample rows by C groups of V lanes, starting at row r0 and column c0.
template <class V, int R, int C>
[[gnu::always_inline]] inline void sum_tile(const SumBlock& s, std::ptrdiff_t r0, std::ptrdiff_t c0) {
    constexpr int L = lanes_of<V>;
    V acc[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const char* row = s.start.data + (r0 + r) * s.start.row_step + c0 * s.start.col_step;
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) gather_columns(acc[r][c], row + c * L * s.start.col_step, s.start.col_step);
    }
    for (int term = 0; term < s.nterms; ++term) {
        const SumTerm& t = s.terms[term];
        const char* a[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) a[r] = t.a.data + (r0 + r) * t.a.row_step;
        const std::ptrdiff_t a_step = t.a.step;
        const std::ptrdiff_t b_col = t.b.col_step;
        const char* b = t.b.data + c0 * b_col;
        for (std::ptrdiff_t k = 0; k < t.depth; ++k) {
            V w[C];
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) load_columns(w[c], b + c * L * b_col);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                double x;
                std::memcpy(&x, a[r], sizeof x);
                a[r] += a_step;
#pragma GCC unroll 16
                for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + x * w[c];
            }
            b += t.b.row_step;
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        double* out = s.out.data + (r0 + r) * s.out.row_step + c0;
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) std::memcpy(out + c * L, &acc[r][c], sizeof(V));
    }
}

// Rows [r0, r0 + R) over every column: full tiles of C vectors, then single
// vectors, then single columns.
template <class V, int R, int C>
[[gnu::always_inline]] inline void sum_rows(const SumBlock& s, std::ptrdiff_t r0, bool vector_columns) {
    constexpr int L = lanes_of<V>;
    std::ptrdiff_t c0 = 0;
    if (vector_columns) {
        for (; c0 + C * L <= s.cols; c0 += C * L) sum_tile<V, R, C>(s, r0, c0);
        for (; c0 + L <= s.cols; c0 += L) sum_tile<V, R, 1>(s, r0, c0);
    }
    for (; c0 < s.cols; ++c0) sum_tile<double, R, 1>(s, r0, c0);
}

// Every row: tiles of R rows, then the remaining 1 .. R-1 rows.
template <class V, int R, int C>
[[gnu::always_inline]] inline void sum_block_body(const SumBlock& s) {
    // Vector loads need the columns of every weight block side by side.
    bool vector_columns = true;
    for (int term = 0; term < s.nterms; ++term) {
        vector_columns = vector_columns && s.terms[term].b.col_step == static_cast<std::ptrdiff_t>(sizeof(double));
    }
    std::ptrdiff_t r0 = 0;
    for (; r0 + R <= s.rows; r0 += R) sum_rows<V, R, C>(s, r0, vector_columns);
    if constexpr (R > 4) {
        for (; r0 + 4 <= s.rows; r0 += 4) sum_rows<V, 4, C>(s, r0, vector_columns);
    }
    if constexpr (R > 2) {
        for (; r0 + 2 <= s.rows; r0 += 2) sum_rows<V, 2, C>(s, r0, vector_columns);
    }
    for (; r0 < s.rows; ++r0) sum_rows<V, 1, C>(s, r0, vector_columns);
}

using Vec2 = double __attribute__((vector_size(16)));

inline void sum_block_base(const SumBlock& s) { sum_block_body<Vec2, 4, 3>(s); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZX_RECURRENT_WIDE 1
using Vec4 = double __attribute__((vector_size(32)));
using Vec8 = double __attribute__((vector_size(64)));

// The same sums for the 256- and 512-bit vector units, chosen at run time:
// only the number of lanes changes, every operation is still one IEEE double
// multiply or add per lane.
[[gnu::target("avx2")]] inline void sum_block_avx2(const SumBlock& s) { sum_block_body<Vec4, 4, 3>(s); }
[[gnu::target("avx512f")]] inline void sum_block_avx512(const SumBlock& s) { sum_block_body<Vec8, 8, 3>(s); }
#endif

}  // namespace sums_detail

using SumBlockFn = void (*)(const SumBlock&);

// The widest variant the processor runs.
inline SumBlockFn pick_sum_block() {
#if defined(ZX_RECURRENT_WIDE)
    if (__builtin_cpu_supports("avx512f")) return &sums_detail::sum_block_avx512;
    if (__builtin_cpu_supports("avx2")) return &sums_detail::sum_block_avx2;
#endif
    return &sums_detail::sum_block_base;
}

}  // namespace zx::recurrent
