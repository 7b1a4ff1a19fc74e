// Checks the kernels of _recurrent_cells that the module's calls on one
// machine cannot all reach: every compiled vector width of the gate sums (the
// module runs only the widest the processor has) against a scalar sum in the
// fixed order, over row and column counts around the tiles, strided, negative
// and unaligned operands and sums that go on from partial values; and the
// activations against their plain formulas, bit for bit. Built and run by
// test_recurrent_cells_kernels.py; prints "ok" and exits 0 when every check holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "layers_trees/_recurrent_cells/activations.hpp"
#include "layers_trees/_recurrent_cells/gate_sums.hpp"

#include "tests/common/check.hpp"

namespace rc = zx::recurrent;
namespace sd = zx::recurrent::sums_detail;

// Compares the raw bit patterns rather than using ==, so 0.0 and -0.0 count as different, and two
// NaNs match only when their sign and payload bits agree.
static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Copies the bytes out instead of dereferencing a double pointer, because Storage places its
// matrices one byte off alignment.
static double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A matrix stored with the given element strides inside a larger byte buffer
// that starts one byte off alignment; negative strides walk backwards.
struct Storage {
    std::vector<char> bytes;
    const char* origin = nullptr;
    std::ptrdiff_t row_step = 0, col_step = 0;

    Storage(std::mt19937_64& rng, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t row_elems,
            std::ptrdiff_t col_elems) {
        // Sizes each half of the buffer to cover the farthest element in either direction. For
        // example, rows 2, cols 3, row_elems 7 and col_elems -3 give (21 + 12 + 2) * 8 = 280
        // bytes.
        const std::ptrdiff_t span = (std::abs(row_elems) * (rows + 1) + std::abs(col_elems) * (cols + 1) + 2) * 8;
        bytes.assign(static_cast<std::size_t>(2 * span + 16), 0);
        // Puts the origin just past the middle of the buffer, so negative strides that walk
        // backwards still stay inside it.
        char* base = bytes.data() + span + 1;
        row_step = row_elems * 8;
        col_step = col_elems * 8;
        origin = base;
        std::normal_distribution<double> normal;
        for (std::ptrdiff_t i = 0; i < rows; ++i) {
            for (std::ptrdiff_t j = 0; j < cols; ++j) {
                const double v = normal(rng);
                std::memcpy(base + i * row_step + j * col_step, &v, sizeof v);
            }
        }
    }
};

// The sum of one output in the fixed order.
static double reference_sum(const rc::SumBlock& s, std::ptrdiff_t n, std::ptrdiff_t c) {
    // Starts from the start operand, then adds every term's products in term order and depth
    // order. The kernels must reproduce exactly this order, because reordering floating-point
    // additions can change the last bits.
    double acc = load(s.start.data + n * s.start.row_step + c * s.start.col_step);
    for (int k = 0; k < s.nterms; ++k) {
        const rc::SumTerm& t = s.terms[k];
        for (std::ptrdiff_t d = 0; d < t.depth; ++d) {
            acc += load(t.a.data + n * t.a.row_step + d * t.a.step) *
                   load(t.b.data + d * t.b.row_step + c * t.b.col_step);
        }
    }
    return acc;
}

using Variant = void (*)(const rc::SumBlock&);

// Runs one kernel variant over every pair of rows_list and cols_list, each with and without a
// partial starting sum, and compares every output element bit for bit.
static void sums_agree(Variant variant, std::mt19937_64& rng) {
    const std::ptrdiff_t rows_list[] = {0, 1, 2, 3, 5, 8, 11, 17};
    const std::ptrdiff_t cols_list[] = {0, 1, 3, 7, 8, 9, 24, 31, 50};
    int shape = 0;
    for (std::ptrdiff_t rows : rows_list) {
        for (std::ptrdiff_t cols : cols_list) {
            ++shape;
            // depth1 cycles through 0 to 4, so some shapes carry an empty first term, while depth2
            // is always at least 1.
            const std::ptrdiff_t depth1 = shape % 5, depth2 = 1 + shape % 7;
            // Contiguous weights on even shapes, strided or reversed on odd ones.
            const bool plain = shape % 2 == 0;
            // On odd shapes the column stride of b1 is 2 when shape % 4 == 1 and -1 when shape % 4
            // == 3. For example, shape 3 reads b1's columns backwards.
            const std::ptrdiff_t wcol = plain ? 1 : (shape % 4 == 1 ? 2 : -1);
            Storage a1(rng, rows, depth1, 3 * depth1 + 1, -3), b1(rng, depth1, cols, plain ? cols : -2 * cols - 1, wcol);
            Storage a2(rng, rows, depth2, depth2, 1), b2(rng, depth2, cols, cols + 3, 1);
            // A row stride of 0 makes the bias a single row, so every output row starts from the
            // same values.
            Storage bias(rng, 1, cols, 0, plain ? 1 : -2);
            for (int from_partial = 0; from_partial < 2; ++from_partial) {
                // Each output row gets two padding columns beyond cols, plus one trailing element,
                // all preset to -7.0. Any write past the cols real columns therefore shows up in
                // the comparison below.
                std::vector<double> out(static_cast<std::size_t>(rows * (cols + 2) + 1), -7.0);
                std::vector<double> partial(out.size());
                std::normal_distribution<double> normal;
                for (double& v : partial) v = normal(rng);
                rc::SumBlock s;
                s.rows = rows;
                s.cols = cols;
                s.out = {out.data(), cols + 2};
                if (from_partial) {
                    // With a partial start, start points into out itself, so the kernel reads each
                    // element and overwrites it in place. The padding must keep the partial
                    // values.
                    out = partial;
                    s.start = {reinterpret_cast<const char*>(out.data()), (cols + 2) * 8, 8};
                } else {
                    s.start = {bias.origin, 0, bias.col_step};
                }
                s.terms[s.nterms++] = {{a1.origin, a1.row_step, a1.col_step}, {b1.origin, b1.row_step, b1.col_step},
                                       depth1};
                s.terms[s.nterms++] = {{a2.origin, a2.row_step, a2.col_step}, {b2.origin, b2.row_step, b2.col_step},
                                       depth2};
                // The expected sums are computed before the variant runs, because the variant
                // overwrites out, which start may be reading.
                std::vector<double> expect(out.size());
                for (std::ptrdiff_t n = 0; n < rows; ++n) {
                    for (std::ptrdiff_t c = 0; c < cols; ++c) expect[n * (cols + 2) + c] = reference_sum(s, n, c);
                }
                variant(s);
                bool ok = true;
                for (std::ptrdiff_t n = 0; n < rows; ++n) {
                    for (std::ptrdiff_t c = 0; c < cols + 2; ++c) {
                        const std::size_t i = static_cast<std::size_t>(n * (cols + 2) + c);
                        const double untouched = from_partial ? partial[i] : -7.0;
                        ok = ok && same_bits(out[i], c < cols ? expect[i] : untouched);
                    }
                }
                if (!ok) std::printf("sums differ: rows %td cols %td partial %d\n", rows, cols, from_partial);
                CHECK(ok);
            }
        }
    }
}

// The two branches keep exp's argument non-positive. For x = -1000, e underflows to 0 and the
// result is 0; for x = 1000, exp(-1000) is 0 and the result is 1.
static double plain_sigmoid(double x) {
    if (x >= 0.0) return 1.0 / (std::exp(-x) + 1.0);
    const double e = std::exp(x);
    return e / (e + 1.0);
}

static void activations_agree(std::mt19937_64& rng) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -nan has its sign bit flipped, so the bitwise comparison also requires the NaN bits to come
    // out as the formula gives them.
    std::vector<double> values = {0.0, -0.0, 1000.0, -1000.0, inf, -inf, nan, -nan, 1e-300, -1e-300,
                                  0.1733, -0.5199, 1.0, -1.0, 6.93, -22.0, 30.0, 710.0, -745.5};
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> scale(-3.0, 3.0);
    while (values.size() < 1000) values.push_back(normal(rng) * std::pow(10.0, scale(rng)));
    for (double x : values) CHECK(same_bits(rc::stable_sigmoid(x), plain_sigmoid(x)));
    CHECK(rc::stable_sigmoid(0.0) == 0.5 && rc::stable_sigmoid(-0.0) == 0.5);
    CHECK(rc::stable_sigmoid(1000.0) == 1.0 && rc::stable_sigmoid(-1000.0) == 0.0);
    CHECK(std::isnan(rc::stable_sigmoid(nan)));
    // Tries lengths 0 and 1, lengths on either side of 256, and the whole list.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                          values.size()}) {
        std::vector<double> v(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        rc::tanh_in_place(v.data(), static_cast<std::ptrdiff_t>(n));
        bool ok = true;
        for (std::size_t j = 0; j < n; ++j) ok = ok && same_bits(v[j], std::tanh(values[j]));
        CHECK(ok);
    }
}

int main() {
    // The fixed seed makes every run check the same data.
    std::mt19937_64 rng(7);
    sums_agree(&sd::sum_block_base, rng);
#if defined(ZX_RECURRENT_WIDE)
    // Each wide variant runs only when it is compiled in and the processor reports the instruction
    // set it needs.
    if (__builtin_cpu_supports("avx2")) sums_agree(&sd::sum_block_avx2, rng);
    if (__builtin_cpu_supports("avx512f")) sums_agree(&sd::sum_block_avx512, rng);
#endif
    // Also checks the variant that pick_sum_block returns, which is the one the module uses.
    sums_agree(rc::pick_sum_block(), rng);
    activations_agree(rng);
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
