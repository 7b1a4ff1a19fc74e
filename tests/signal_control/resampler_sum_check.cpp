// Checks the in-order running sum of the resampler (signal_control/_resampler/
// ordered_sum.hpp) against the plain loop, bit for bit, in every lane width
// the processor runs (2 always; 4 with AVX2; 8 with AVX-512 F and DQ), for
// both ways of taking the addends, over data built to reach every path: ties
// at many grid sizes, binade crossings inside blocks, negative, NaN, infinite,
// subnormal and huge addends, zero and odd starting sums, every tail length.
// Built and run by test_resampler_sum.py; prints "ok" and exits 0 when every
// check holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "signal_control/_resampler/ordered_sum.hpp"
#include "tests/common/check.hpp"

namespace rs = zx::resample;
namespace d = zx::resample::detail;

static const double kNan = std::numeric_limits<double>::quiet_NaN();
static const double kInf = std::numeric_limits<double>::infinity();

static bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <rs::Addends A>
static double plain(double s, const std::vector<double>& x) {
    for (double v : x) {
        if (A == rs::Addends::ClampedAtZero && v < 0.0) v = 0.0;
        s += v;
    }
    return s;
}

using Sum = double (*)(double, const double*, std::ptrdiff_t);

template <rs::Addends A>
static std::vector<Sum> widths() {
    std::vector<Sum> out{[](double s, const double* x, std::ptrdiff_t n) {
        return d::add_range<A, d::block_sums_sse2<A>>(s, x, n);
    }};
#ifdef ZX_RESAMPLE_X86
    if (__builtin_cpu_supports("avx2")) out.push_back(d::add_in_order_avx2<A>);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) out.push_back(d::add_in_order_avx512<A>);
#endif
    out.push_back(rs::add_in_order<A>);  // the dispatched one
    return out;
}

// Data sets; each starts from `s`.
struct Case {
    double s;
    std::vector<double> x;
};

static std::vector<Case> cases(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Case> out;
    auto add = [&](double s, std::vector<double> x) { out.push_back({s, std::move(x)}); };
    for (std::size_t n : {0u, 1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 511u, 512u, 513u, 1000u, 5000u}) {
        std::vector<double> x(n);
        for (double& v : x) v = unit(rng);
        add(0.0, x);
        add(1e6, x);
        add(3.0, x);
        add(-5.0, x);
    }
    // Ties: s on a grid of step 1 (2^52 ... 2^53) plus halves, in blocks of
    // both parities; and ties at smaller grids.
    for (double start : {0x1p52, 0x1p52 + 1.0, 0x1p52 + 3.0}) {
        std::vector<double> x(3000, 0.5);
        add(start, x);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 3 == 0) ? 0.5 : 1.0;
        add(start, x);
    }
    for (int e : {-20, 0, 30}) {
        const double grid = std::ldexp(1.0, e);
        std::vector<double> x(4000);
        for (double& v : x) v = std::ldexp(static_cast<double>(rng() % 8), e - 53);  // multiples of grid/2^53
        add(grid, x);
        std::vector<double> y(4000);
        for (double& v : y) v = unit(rng) < 0.01 ? std::ldexp(1.0, e - 53) : unit(rng) * std::ldexp(1.0, e - 40);
        add(grid * 1.5, y);
    }
    // Many magnitudes: running sums cross binades inside blocks.
    {
        std::vector<double> x(6000);
        std::uniform_int_distribution<int> ex(-70, 60);
        for (double& v : x) v = std::ldexp(unit(rng), ex(rng));
        add(0.0, x);
        std::vector<double> g(6000);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = std::ldexp(1.0 + unit(rng), static_cast<int>(i / 40) - 60);
        add(0.0, g);
    }
    // Special values placed at block edges and inside vectors.
    for (double special : {kNan, -kNan, kInf, -kInf, -0.0, -1.0, -1e-300, 5e-324, 1e308, 0x1p-1074}) {
        for (std::size_t at : {0u, 5u, 31u, 511u, 512u, 700u, 2047u}) {
            std::vector<double> x(2100);
            for (double& v : x) v = unit(rng);
            x[at] = special;
            add(10.0, x);
        }
    }
    // Huge: the sum overflows to infinity partway.
    add(0.0, std::vector<double>(3000, 1e305));
    add(0x1p1021, std::vector<double>(600, 0x1p1015));
    // Tiny starting sums and subnormal addends.
    add(5e-324, std::vector<double>(2000, 5e-324));
    add(0x1p-961, std::vector<double>(2000, 0x1p-1000));
    add(0x1p-959, std::vector<double>(2000, 0x1p-1000));
    // Mixed signs.
    {
        std::vector<double> x(5000);
        std::normal_distribution<double> nd(0.2, 1.0);
        for (double& v : x) v = nd(rng);
        add(0.0, x);
        add(100.0, x);
    }
    return out;
}

template <rs::Addends A>
static void check_all(const std::vector<Case>& all) {
    const std::vector<Sum> sums = widths<A>();
    for (const Case& c : all) {
        const double want = plain<A>(c.s, c.x);
        for (Sum f : sums) {
            const double got = f(c.s, c.x.data(), static_cast<std::ptrdiff_t>(c.x.size()));
            CHECK(same(got, want));
            if (!same(got, want)) {
                std::printf("  n=%zu s=%a: got %a want %a\n", c.x.size(), c.s, got, want);
            }
        }
    }
}

// Each lane width sums a block's increments and flags ties and negative
// addends, so that the comparisons above run through every path.
using BlockSumsFn = d::BlockSums (*)(const double*, std::ptrdiff_t, const d::Grid&);

template <rs::Addends A>
static std::vector<BlockSumsFn> block_sums() {
    std::vector<BlockSumsFn> out{d::block_sums_sse2<A>};
#ifdef ZX_RESAMPLE_X86
    if (__builtin_cpu_supports("avx2")) out.push_back(d::block_sums_avx2<A>);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) out.push_back(d::block_sums_avx512<A>);
#endif
    return out;
}

static void check_block_sums() {
    std::vector<double> quarter(512, 0.25), tie(512, 0.5), negative(512, 0.25), third(515, 1.0 / 3.0);
    negative[100] = -0.25;
    d::Grid g{}, ties{}, none{};
    CHECK(d::grid_of(1e6, g) && g.low == 0x1p19 && g.high == 0x1p20 && g.half_step == 0x1p-34);
    CHECK(d::grid_of(0x1p52, ties) && ties.half_step == 0.5);
    CHECK(!d::grid_of(0.0, none) && !d::grid_of(-1.0, none) && !d::grid_of(0x1p1023, none) && d::grid_of(0x1p1022, none));
    CHECK(!d::grid_of(kNan, none) && !d::grid_of(5e-324, none) && !d::grid_of(0x1p-960, none) && d::grid_of(0x1p-959, none));
    for (BlockSumsFn f : block_sums<rs::Addends::AsIs>()) {
        d::BlockSums b = f(quarter.data(), 512, g);
        CHECK(!b.refused && b.sum == 128.0);
        b = f(third.data(), 515, g);  // each rounded to the grid of step 2^-33
        CHECK(!b.refused && b.sum == 515 * std::ldexp(std::nearbyint(std::ldexp(1.0 / 3.0, 33)), -33));
        CHECK(f(tie.data(), 512, ties).refused);
        CHECK(f(tie.data() + 100, 3, ties).refused);
        CHECK(f(negative.data(), 512, g).refused);
        CHECK(!f(quarter.data(), 7, g).refused && f(quarter.data(), 7, g).sum == 1.75);
    }
    for (BlockSumsFn f : block_sums<rs::Addends::ClampedAtZero>()) {
        const d::BlockSums b = f(negative.data(), 512, g);
        CHECK(!b.refused && b.sum == 127.75);
    }
}

int main() {
    check_block_sums();
    std::mt19937_64 rng(12345);
    const std::vector<Case> all = cases(rng);
    check_all<rs::Addends::AsIs>(all);
    check_all<rs::Addends::ClampedAtZero>(all);
    // Random mixtures, many lengths.
    for (int round = 0; round < 300; ++round) {
        std::uniform_int_distribution<int> len(0, 3000), kind(0, 9), ex(-30, 30);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<double> x(static_cast<std::size_t>(len(rng)));
        for (double& v : x) {
            const int k = kind(rng);
            v = k < 6 ? unit(rng) : k < 8 ? std::ldexp(static_cast<double>(rng() % 16), ex(rng)) : -unit(rng) * 1e-3;
        }
        const double s = round % 3 == 0 ? 0.0 : std::ldexp(1.0 + unit(rng), ex(rng));
        check_all<rs::Addends::AsIs>({{s, x}});
        check_all<rs::Addends::ClampedAtZero>({{s, x}});
    }
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
