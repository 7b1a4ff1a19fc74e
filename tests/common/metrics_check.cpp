// Checks the metric primitives: edge results of every metric, both floor forms,
// the three roots, and bit-identity of the contiguous, strided (unaligned,
// negative stride), panel (blocked rows, both compiled vector widths) and
// column entry points. Built and run by test_metrics.py; prints "ok" and exits
// 0 when every check holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/metrics.hpp"

#include "tests/common/check.hpp"

namespace m = zx::metric;
using zx::ClampedSqrt;
using zx::FloorKeepNan;
using zx::FloorReplaceNan;
using zx::PlainSqrt;
using zx::PowerOneHalf;

static const double kNan = std::numeric_limits<double>::quiet_NaN();
static const double kInf = std::numeric_limits<double>::infinity();

static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
static bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }

template <class M>
static double pv(const M& metric, std::vector<double> x, std::vector<double> y) {
    return zx::pair_value(metric, x.data(), y.data(), static_cast<std::int64_t>(x.size()));
}

static void floors_and_roots() {
    CHECK(FloorKeepNan::apply(0.0) == 1e-12);
    CHECK(FloorKeepNan::apply(-3.0) == 1e-12);
    CHECK(FloorKeepNan::apply(2.0) == 2.0);
    CHECK(std::isnan(FloorKeepNan::apply(kNan)));
    CHECK(FloorReplaceNan::apply(0.0) == 1e-12);
    CHECK(FloorReplaceNan::apply(-0.0) == 1e-12);
    CHECK(FloorReplaceNan::apply(2.0) == 2.0);
    CHECK(FloorReplaceNan::apply(kNan) == 1e-12);

    CHECK(same_bits(ClampedSqrt::apply(-4.0), 0.0));
    CHECK(same_bits(ClampedSqrt::apply(-0.0), -0.0));  // 0.0 > -0.0 is false
    CHECK(std::isnan(ClampedSqrt::apply(kNan)));
    CHECK(ClampedSqrt::apply(9.0) == 3.0);
    CHECK(std::isnan(PlainSqrt::apply(-4.0)));
    CHECK(same_bits(PlainSqrt::apply(-0.0), -0.0));
    // pow(s, 0.5) is the power function, not the square root.
    CHECK(same_bits(PowerOneHalf::apply(-0.0), 0.0));
    CHECK(PowerOneHalf::apply(-kInf) == kInf);
    CHECK(std::isnan(PowerOneHalf::apply(-4.0)));
}

static void edge_results() {
    // d = 0.
    const double* none = nullptr;
    CHECK(zx::pair_value(m::SqEuclidean{}, none, none, 0) == 0.0);
    CHECK(zx::pair_value(m::Chebyshev{}, none, none, 0) == 0.0);
    CHECK(zx::pair_value(m::Canberra<FloorKeepNan>{}, none, none, 0) == 0.0);
    CHECK(zx::pair_value(m::BrayCurtis<FloorKeepNan>{}, none, none, 0) == 0.0);
    CHECK(zx::pair_value(m::Jaccard{}, none, none, 0) == 0.0);
    CHECK(zx::pair_value(m::Minkowski(3.0), none, none, 0) == 0.0);
    CHECK(zx::pair_value(m::Minkowski(kInf), none, none, 0) == 1.0);
    CHECK(zx::pair_value(m::CosineDistance<PlainSqrt>{}, none, none, 0) == 1.0);
    CHECK(zx::pair_value(m::CosineSimilarity<PowerOneHalf>{}, none, none, 0) == 0.0);
    CHECK(std::isnan(zx::pair_value(m::Hamming(0), none, none, 0)));

    // Squared Euclidean and Euclidean roots.
    CHECK(pv(m::SqEuclidean{}, {1.0, 2.0}, {4.0, 6.0}) == 25.0);
    CHECK(pv(m::Euclidean<ClampedSqrt>{}, {1.0, 2.0}, {4.0, 6.0}) == 5.0);
    CHECK(std::isnan(pv(m::SqEuclidean{}, {kInf}, {kInf})));
    CHECK(pv(m::Euclidean<ClampedSqrt>{}, {kInf, 0.0}, {1.0, 0.0}) == kInf);
    CHECK(std::isnan(pv(m::Euclidean<ClampedSqrt>{}, {kNan}, {1.0})));

    // Manhattan.
    CHECK(pv(m::Manhattan{}, {1.0, -2.0}, {4.0, 2.0}) == 7.0);

    // Chebyshev skips NaN differences.
    CHECK(pv(m::Chebyshev{}, {kNan, 1.0}, {0.0, 3.0}) == 2.0);
    CHECK(pv(m::Chebyshev{}, {kNan}, {0.0}) == 0.0);
    CHECK(pv(m::Chebyshev{}, {kInf, 1.0}, {0.0, 3.0}) == kInf);

    // Minkowski uses pow per term and for the root.
    CHECK(same_bits(pv(m::Minkowski(2.0), {1.0, 2.0}, {4.0, 6.0}),
                    std::pow(std::pow(3.0, 2.0) + std::pow(4.0, 2.0), 0.5)));
    CHECK(pv(m::Minkowski(1.0), {1.0, -2.0}, {4.0, 2.0}) == 7.0);

    // Canberra: a zero position adds 0.0; both floors agree.
    CHECK(pv(m::Canberra<FloorKeepNan>{}, {0.0, 1.0}, {0.0, 3.0}) == 0.5);
    CHECK(pv(m::Canberra<FloorReplaceNan>{}, {0.0, 1.0}, {0.0, 3.0}) == 0.5);
    CHECK(std::isnan(pv(m::Canberra<FloorKeepNan>{}, {kNan}, {1.0})));
    CHECK(std::isnan(pv(m::Canberra<FloorReplaceNan>{}, {kNan}, {1.0})));
    CHECK(std::isnan(pv(m::Canberra<FloorReplaceNan>{}, {kInf}, {0.0})));

    // Bray-Curtis: the floor form decides inf against -inf.
    CHECK(pv(m::BrayCurtis<FloorKeepNan>{}, {1.0}, {-1.0}) == 2.0e12);
    CHECK(pv(m::BrayCurtis<FloorReplaceNan>{}, {1.0, -1.0}, {-1.0, 1.0}) == 4.0e12);
    CHECK(std::isnan(pv(m::BrayCurtis<FloorKeepNan>{}, {kInf}, {-kInf})));
    CHECK(pv(m::BrayCurtis<FloorReplaceNan>{}, {kInf}, {-kInf}) == kInf);
    CHECK(pv(m::BrayCurtis<FloorReplaceNan>{}, {0.0, 0.0}, {0.0, 0.0}) == 0.0);

    // Cosine: floored denominator, no clamp.
    CHECK(pv(m::CosineDistance<PlainSqrt>{}, {0.0, 0.0}, {1.0, 2.0}) == 1.0);
    CHECK(pv(m::CosineDistance<PlainSqrt>{}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}) == -0x1p-52);
    CHECK(pv(m::CosineDistance<PowerOneHalf>{}, {1.0, 0.0}, {-1.0, 0.0}) == 2.0);
    CHECK(std::isnan(pv(m::CosineDistance<PlainSqrt>{}, {kNan, 0.0}, {1.0, 0.0})));
    CHECK(m::cosine_distance_from_norms(0.0, 0.0, 3.0) == 1.0);

    // Hamming and Jaccard.
    CHECK(pv(m::Hamming(2), {kNan, 1.0}, {kNan, 1.0}) == 0.5);
    CHECK(pv(m::Hamming(1), {0.0}, {-0.0}) == 0.0);
    CHECK(pv(m::Jaccard{}, {0.0, 0.0}, {-0.0, 0.0}) == 0.0);
    CHECK(pv(m::Jaccard{}, {kNan, 0.0}, {0.0, 0.0}) == 1.0);
    CHECK(pv(m::Jaccard{}, {0.0, 2.0, 0.0}, {0.0, 0.0, 0.5}) == 1.0);
    CHECK(pv(m::Jaccard{}, {1.0, 2.0, 0.0}, {1.0, 0.0, 0.0}) == 0.5);

    // The Gram sums: a zero position adds 0.0 / 1e-12 = 0.0; additive
    // chi-squared is not symmetric; Hellinger takes roots of the values.
    CHECK(pv(m::ChiSquared<FloorKeepNan>{}, {1.0, 0.0}, {3.0, 0.0}) == 1.0);
    CHECK(pv(m::ChiSquared<FloorKeepNan>{}, {2.0}, {-2.0}) == 16.0e12);
    CHECK(pv(m::AdditiveChiSquared<FloorKeepNan>{}, {1.0, 0.0}, {3.0, 0.0}) == 1.5);
    CHECK(pv(m::AdditiveChiSquared<FloorKeepNan>{}, {3.0}, {1.0}) == 1.5);
    CHECK(std::isnan(pv(m::AdditiveChiSquared<FloorKeepNan>{}, {kInf}, {1.0})));
    CHECK(pv(m::Hellinger{}, {4.0, 9.0}, {1.0, 4.0}) == 8.0);
    CHECK(std::isnan(pv(m::Hellinger{}, {-1.0}, {1.0})));
}

static void mahalanobis() {
    std::vector<double> diff(2), tmp(2);
    // VI = [[-1]] and a non-zero difference: a negative form, NaN under both roots.
    const double neg[1] = {-1.0};
    const double x1[1] = {1.0}, y1[1] = {0.0};
    const double q1 = zx::mahalanobis_form(zx::ContiguousReader{x1}, zx::ContiguousReader{y1},
                                           zx::contiguous_matrix(neg, 1, 1), 1, diff.data(), tmp.data());
    CHECK(q1 == -1.0);
    CHECK(std::isnan(PowerOneHalf::apply(q1)) && std::isnan(PlainSqrt::apply(q1)));
    // Identity VI: equals the Euclidean sum for finite inputs; an infinite
    // difference meets the zero entries as 0 * inf = NaN.
    const double eye[4] = {1.0, 0.0, 0.0, 1.0};
    const double x2[2] = {0.3, -1.7}, y2[2] = {2.9, 0.1};
    const double q2 = zx::mahalanobis_form(zx::ContiguousReader{x2}, zx::ContiguousReader{y2},
                                           zx::contiguous_matrix(eye, 2, 2), 2, diff.data(), tmp.data());
    CHECK(same_bits(q2, zx::pair_value(m::SqEuclidean{}, x2, y2, 2)));
    const double x3[2] = {kInf, 0.0}, y3[2] = {0.0, 0.0};
    CHECK(std::isnan(zx::mahalanobis_form(zx::ContiguousReader{x3}, zx::ContiguousReader{y3},
                                          zx::contiguous_matrix(eye, 2, 2), 2, diff.data(), tmp.data())));
    // A transposed (column-major) VI is read through its strides.
    const double vi[4] = {2.0, 0.5, -1.0, 3.0};   // row-major [[2, .5], [-1, 3]]
    const double vit[4] = {2.0, -1.0, 0.5, 3.0};  // the same matrix, column-major
    const zx::StridedMatrix col_major{reinterpret_cast<const char*>(vit), 2, 2, 8, 16};
    CHECK(same_bits(zx::mahalanobis_form(zx::ContiguousReader{x2}, zx::ContiguousReader{y2},
                                         zx::contiguous_matrix(vi, 2, 2), 2, diff.data(), tmp.data()),
                    zx::mahalanobis_form(zx::ContiguousReader{x2}, zx::ContiguousReader{y2}, col_major,
                                         2, diff.data(), tmp.data())));
}

// Random matrices with NaN, infinities, zeros and both signed zeros mixed in.
static std::vector<double> hostile_values(std::int64_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::uniform_int_distribution<int> pick(0, 40);
    std::vector<double> v(static_cast<std::size_t>(count));
    for (double& e : v) {
        switch (pick(rng)) {
            case 0: e = kNan; break;
            case 1: e = kInf; break;
            case 2: e = -kInf; break;
            case 3: e = 0.0; break;
            case 4: e = -0.0; break;
            case 5: e = 1e-300; break;
            default: e = u(rng);
        }
    }
    return v;
}

// Small integers and signed zeros: many equal values, equal pairs and zero
// differences.
static std::vector<double> tie_values(std::int64_t count, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> pick(-2, 3);
    std::vector<double> v(static_cast<std::size_t>(count));
    for (double& e : v) {
        const int k = pick(rng);
        e = k == 3 ? -0.0 : static_cast<double>(k);
    }
    return v;
}

// A compiled panel kernel and the rows of X it takes at a time.
template <class M>
struct Variant {
    const char* name;
    zx::panel_detail::PanelRows<M> fn;
    std::int64_t rows;
};

// The baseline variant and every wider one this CPU runs that serves M, each
// with its own block size, one row and an odd block.
template <class M>
static std::vector<Variant<M>> compiled_variants() {
    namespace pd = zx::panel_detail;
    std::vector<Variant<M>> v{{"base", &pd::panel_rows_base<M, 1>, 1}, {"base", &pd::panel_rows_base<M, 2>, 2}};
#if defined(ZX_PANELS_X86)
    if constexpr (zx::wide_lanes_of<M>) {
        constexpr std::int64_t R = zx::block_rows_of<M>;
        if (__builtin_cpu_supports("avx2")) {
            v.push_back({"avx2", &pd::panel_rows_avx2<M, R>, R});
            v.push_back({"avx2", &pd::panel_rows_avx2<M, 3>, 3});
        }
    }
    if constexpr (zx::lanes512_of<M>) {
        constexpr std::int64_t R = zx::block_rows_of<M>;
        if (zx::machine_vector_bits() >= 512) {
            v.push_back({"avx512", &pd::panel_rows_avx512<M, R>, R});
            v.push_back({"avx512", &pd::panel_rows_avx512<M, 1>, 1});
            v.push_back({"avx512", &pd::panel_rows_avx512<M, 3>, 3});
        }
    }
#endif
    return v;
}

// Each variant over whole blocks of its rows (the rest one row at a time
// through the baseline) gives the reference bits.
template <class M>
static bool variants_agree(const M& metric, const std::vector<double>& X, const std::vector<double>& Y,
                           const std::vector<double>& ref, std::int64_t nx, std::int64_t ny, std::int64_t d) {
    zx::ColumnPanels panels(ny, d);
    panels.pack(zx::contiguous_matrix(Y.data(), ny, d), metric);
    bool ok = true;
    for (const Variant<M>& v : compiled_variants<M>()) {
        std::vector<double> out(static_cast<std::size_t>(nx * ny), -7.0);
        std::vector<double> xl(static_cast<std::size_t>(std::max<std::int64_t>(d, 1) * v.rows));
        for (std::int64_t i = 0; i < nx;) {
            const std::int64_t rows = nx - i >= v.rows ? v.rows : 1;
            for (std::int64_t f = 0; f < d; ++f)
                for (std::int64_t r = 0; r < rows; ++r) xl[f * rows + r] = zx::load_value(metric, X[(i + r) * d + f]);
            (rows == v.rows ? v.fn : &zx::panel_detail::panel_rows_base<M, 1>)(metric, xl.data(), panels,
                                                                              out.data() + i * ny, ny);
            i += rows;
        }
        bool same = true;
        for (std::size_t t = 0; t < out.size(); ++t) same = same && same_value(out[t], ref[t]);
        if (!same) std::printf("variant %s, %ld rows: differs (%ld x %ld, d = %ld)\n", v.name, v.rows, nx, ny, d);
        ok = ok && same;
    }
    return ok;
}

// Every matrix entry point gives the bits of the one-pair fold.
template <class M>
static void entry_points_agree(const M& metric, std::int64_t nx, std::int64_t ny, std::int64_t d,
                               std::mt19937_64& rng) {
    const std::vector<double> X = hostile_values(nx * d, rng), Y = hostile_values(ny * d, rng);

    // Reference: contiguous pairs.
    std::vector<double> ref(static_cast<std::size_t>(nx * ny));
    for (std::int64_t i = 0; i < nx; ++i)
        for (std::int64_t j = 0; j < ny; ++j)
            ref[i * ny + j] = zx::pair_value(metric, X.data() + i * d, Y.data() + j * d, d);

    // Panels (contiguous and from a strided Y).
    zx::ColumnPanels panels(ny, d);
    panels.pack(zx::contiguous_matrix(Y.data(), ny, d), metric);
    std::vector<double> out(static_cast<std::size_t>(nx * ny), -7.0);
    zx::metric_rows_to_panels(metric, X.data(), 0, nx, panels, out.data());
    bool ok = true;
    for (std::size_t t = 0; t < out.size(); ++t) ok = ok && same_value(out[t], ref[t]);
    CHECK(ok);

    // Every compiled variant this CPU runs, with blocks of its own row count
    // and of other counts, on these values and on tie-heavy values.
    CHECK(variants_agree(metric, X, Y, ref, nx, ny, d));
    const std::vector<double> TX = tie_values(nx * d, rng), TY = tie_values(ny * d, rng);
    std::vector<double> tie_ref(static_cast<std::size_t>(nx * ny));
    for (std::int64_t i = 0; i < nx; ++i)
        for (std::int64_t j = 0; j < ny; ++j)
            tie_ref[i * ny + j] = zx::pair_value(metric, TX.data() + i * d, TY.data() + j * d, d);
    CHECK(variants_agree(metric, TX, TY, tie_ref, nx, ny, d));

    // Row blocks of a strided X with a row stride wider than the result's:
    // every row reported once, in order, after its values are written.
    std::vector<double> wide(static_cast<std::size_t>(nx * (ny + 3)), -7.0);
    std::int64_t next = 0;
    ok = true;
    zx::metric_rows_to_panels(metric, zx::contiguous_matrix(X.data(), nx, d), 0, nx, panels, wide.data(), ny + 3,
                              [&](std::int64_t i0, std::int64_t i1) {
                                  ok = ok && i0 == next && i1 > i0;
                                  for (std::int64_t i = i0; i < i1; ++i)
                                      for (std::int64_t j = 0; j < ny; ++j)
                                          ok = ok && same_value(wide[i * (ny + 3) + j], ref[i * ny + j]);
                                  next = i1;
                              });
    for (std::int64_t i = 0; i < nx; ++i)
        for (std::int64_t j = ny; j < ny + 3; ++j) ok = ok && wide[i * (ny + 3) + j] == -7.0;
    CHECK(ok && next == nx);

    // Columns.
    if (d > 0) {
        std::vector<double> YT(static_cast<std::size_t>(ny * d));
        zx::transpose_rows(Y.data(), ny, d, YT.data());
        ok = true;
        for (std::int64_t i = 0; i < nx; ++i) {
            std::vector<double> row(static_cast<std::size_t>(ny));
            zx::metric_to_columns(metric, X.data() + i * d, YT.data(), ny, d, row.data());
            for (std::int64_t j = 0; j < ny; ++j) ok = ok && same_value(row[j], ref[i * ny + j]);
        }
        CHECK(ok);
    }

    // Strided and unaligned: X stored column-major one byte off alignment, Y
    // stored with rows reversed (negative row stride) and a gap between features.
    std::vector<char> xbuf(static_cast<std::size_t>(nx * d * 8 + 1));
    for (std::int64_t i = 0; i < nx; ++i)
        for (std::int64_t k = 0; k < d; ++k)
            std::memcpy(xbuf.data() + 1 + (k * nx + i) * 8, &X[i * d + k], 8);
    std::vector<double> ybuf(static_cast<std::size_t>(ny * d * 2 + 1));
    for (std::int64_t j = 0; j < ny; ++j)
        for (std::int64_t k = 0; k < d; ++k) ybuf[(ny - 1 - j) * d * 2 + 2 * k] = Y[j * d + k];
    const zx::StridedMatrix Xs{xbuf.data() + 1, nx, d, 8, static_cast<std::ptrdiff_t>(nx * 8)};
    const zx::StridedMatrix Ys{reinterpret_cast<const char*>(ybuf.data() + (ny - 1) * d * 2), ny, d,
                               -static_cast<std::ptrdiff_t>(d * 16), 16};
    ok = true;
    for (std::int64_t i = 0; i < nx; ++i)
        for (std::int64_t j = 0; j < ny; ++j) {
            const double v = zx::pair_value_strided(metric, Xs.data + i * Xs.row_stride, Xs.col_stride,
                                                    Ys.data + j * Ys.row_stride, Ys.col_stride, d);
            ok = ok && same_value(v, ref[i * ny + j]);
        }
    CHECK(ok);
    zx::ColumnPanels strided_panels(ny, d);
    strided_panels.pack(Ys, metric);
    ok = true;
    for (std::int64_t i = 0; i < nx; ++i) {
        std::vector<double> row(static_cast<std::size_t>(ny));
        zx::metric_row_to_panels(metric, Xs.row(i), strided_panels, row.data());
        for (std::int64_t j = 0; j < ny; ++j) ok = ok && same_value(row[j], ref[i * ny + j]);
    }
    CHECK(ok);
    std::vector<double> whole(static_cast<std::size_t>(nx * ny), -7.0);
    zx::metric_pairwise(metric, Xs, Ys, whole.data());
    ok = true;
    for (std::size_t t = 0; t < whole.size(); ++t) ok = ok && same_value(whole[t], ref[t]);
    CHECK(ok);

    // A row range writes its own rows and nothing else.
    const std::int64_t first = nx > 1 ? 1 : 0;
    std::vector<double> part(static_cast<std::size_t>(nx * ny), -7.0);
    zx::metric_rows_blocked(metric, zx::contiguous_matrix(X.data(), nx, d), first, nx, Ys, part.data());
    ok = true;
    for (std::int64_t t = 0; t < nx * ny; ++t) {
        ok = ok && (t < first * ny ? part[t] == -7.0 : same_value(part[t], ref[t]));
    }
    CHECK(ok);
}

template <class M>
static void agree_all_shapes(const M& metric, std::mt19937_64& rng) {
    // d = 20000 packs Y eight rows at a time: three blocks for 17 rows.
    const std::int64_t shapes[][3] = {{1, 1, 1}, {3, 7, 3}, {5, 9, 64}, {2, 17, 5}, {4, 8, 0}, {0, 3, 2}, {3, 0, 2},
                                      {2, 17, 20000}};
    for (const auto& s : shapes) entry_points_agree(metric, s[0], s[1], s[2], rng);
}

static void sqeuclidean_shorthands() {
    const double x[3] = {0.1, 0.2, 0.3}, y[3] = {-1.0, 2.5, 0.7};
    double s = 0.0;
    for (int f = 0; f < 3; ++f) {
        const double t = x[f] - y[f];
        s += t * t;
    }
    CHECK(same_bits(zx::sqeuclidean(x, y, 3), s));
}

// ---- Packing ----------------------------------------------------------------------

// Panels hold Y[p * 8 + c][f] at panel(p)[f * 8 + c] bit for bit (zeros past
// the last row), whichever way they were packed: rows of contiguous values at
// any alignment and row stride, with whole and partial panels and feature
// counts around multiples of eight.
static void packing() {
    std::mt19937_64 rng(5);
    for (const std::int64_t n : {1, 8, 13, 24}) {
        for (const std::int64_t d : {1, 7, 8, 9, 23}) {
            const std::vector<double> Y = hostile_values(n * d, rng);
            std::vector<char> raw(static_cast<std::size_t>(n * (d + 2) * 8 + 3));
            for (std::int64_t j = 0; j < n; ++j)
                std::memcpy(raw.data() + 3 + (n - 1 - j) * (d + 2) * 8, Y.data() + j * d, static_cast<std::size_t>(d * 8));
            const zx::StridedMatrix layouts[] = {
                zx::contiguous_matrix(Y.data(), n, d),
                {raw.data() + 3 + (n - 1) * (d + 2) * 8, n, d, -static_cast<std::ptrdiff_t>((d + 2) * 8), 8},
            };
            for (const zx::StridedMatrix& layout : layouts) {
                zx::ColumnPanels packed;
                packed.assign(layout);
                const zx::ColumnPanels& panels = packed;
                bool ok = true;
                for (std::int64_t p = 0; p < panels.panels(); ++p) {
                    CHECK(reinterpret_cast<std::uintptr_t>(panels.panel(p)) % 64 == 0);
                    for (std::int64_t f = 0; f < d; ++f)
                        for (std::int64_t c = 0; c < 8; ++c) {
                            const std::int64_t j = p * 8 + c;
                            ok = ok && same_bits(panels.panel(p)[f * 8 + c], j < n ? Y[j * d + f] : 0.0);
                        }
                }
                CHECK(ok);
            }
        }
    }
}

// ---- The power one half without a pow per value -------------------------------

#if defined(ZX_PANELS_X86)
// The 512-bit test on eight values, as a bit mask.
[[gnu::target("avx512f")]] static unsigned root_mask_512(const double* v) {
    const __m512d s = _mm512_loadu_pd(v);
    return zx::root_detail::root_is_power_one_half_512(s, _mm512_maskz_sqrt_pd(zx::panel_detail::kAllLanes, s));
}
#endif

static double with_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}
static std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Values whose exact square root lies at or near a midpoint between two
// doubles: m^2 for odd 54-bit m (rounded, nudged by a few ULPs, scaled by
// even powers of two), m^2 = c (mod 2^55) for small c (the root within far
// less than 1e-9 ULP of the midpoint m), plus random bit patterns, small
// integers, powers of two and special values.
static std::vector<double> near_midpoint_values(std::int64_t count, std::mt19937_64& rng) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(count) + 64);
    // Square roots of c modulo 2^55, lifted bit by bit from x = 1 (c = 1 mod 8).
    for (std::uint64_t c = 1; c < 400; c += 8) {
        std::uint64_t x = 1;
        for (int k = 3; k < 55; ++k) {
            const unsigned __int128 sq = static_cast<unsigned __int128>(x) * x;
            if (((sq - c) >> k) & 1) x += std::uint64_t{1} << (k - 1);
        }
        const std::uint64_t mod = std::uint64_t{1} << 55;
        for (std::uint64_t m : {x % mod, (mod - x) % mod, (x + mod / 2) % mod, (mod - x + mod / 2) % mod}) {
            if (m >> 53 != 1) continue;  // a 54-bit value
            const unsigned __int128 sq = static_cast<unsigned __int128>(m) * m;
            for (int nudge = -1; nudge <= 1; ++nudge) {
                v.push_back(with_bits(bits_of(std::ldexp(static_cast<double>(sq), -106)) + nudge));
                v.push_back(with_bits(bits_of(std::ldexp(static_cast<double>(sq), 2 * 300 - 106)) + nudge));
            }
        }
    }
    std::uniform_int_distribution<int> scale(-440, 440), nudge(-4, 4);
    while (static_cast<std::int64_t>(v.size()) < count) {
        const std::uint64_t m = (rng() >> 10) | (std::uint64_t{1} << 53) | 1;
        const unsigned __int128 sq = static_cast<unsigned __int128>(m) * m;
        const double s = std::ldexp(static_cast<double>(sq), 2 * scale(rng) - 106);
        v.push_back(with_bits(bits_of(s) + nudge(rng)));
        if (v.size() % 16 == 0) v.push_back(with_bits(rng()));
        if (v.size() % 64 == 0) v.push_back(static_cast<double>(rng() % 1000));
    }
    for (double special : {0.0, -0.0, -1.0, kInf, -kInf, kNan, 1.0, 4.0, 0.25, 0x1p-1074, 0x1p-1022,
                           0x1p-900, 0x1.fffffffffffffp-901, 0x1p1000, 0x1.0000000000001p1000,
                           std::numeric_limits<double>::max(), 2.0, 0.5, 3.0})
        v.push_back(special);
    return v;
}

static void power_one_half_without_pow() {
    std::mt19937_64 rng(2024);
    const std::vector<double> s = near_midpoint_values(400000, rng);
    const std::int64_t n = static_cast<std::int64_t>(s.size());
    std::vector<double> expected(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) expected[k] = std::pow(s[k], 0.5);

    // Where the test passes, the square root is pow's value. The data reach
    // values where the two differ (all of which the test must leave to pow).
    std::int64_t differ = 0, passed = 0;
    bool ok = true;
    for (std::int64_t k = 0; k + 2 <= n; k += 2) {
        const zx::lanes v{s[k], s[k + 1]};
        const zx::lanes r = zx::sqrt_of(v);
        const zx::lane_mask known = zx::root_is_power_one_half(v, r);
        for (int c = 0; c < 2; ++c) {
            const bool same = bits_of(r[c]) == bits_of(expected[k + c]);
            differ += same ? 0 : 1;
            passed += known[c] != 0 ? 1 : 0;
            ok = ok && (known[c] == 0 || same);
        }
    }
    CHECK(ok);
    CHECK(differ > 100);
    CHECK(passed > n / 2);

    // Every width gives pow's bits for every value (NaN: any NaN), whatever
    // the length and the alignment.
    for (const int bits : {128, 512}) {
        if (bits > zx::machine_vector_bits()) continue;
        for (const std::int64_t offset : {0, 1, 5}) {
            std::vector<double> v(s.begin() + offset, s.end());
            zx::root_detail::RootStep step = &zx::root_detail::roots_base;
#if defined(ZX_PANELS_X86)
            if (bits == 512) step = &zx::root_detail::roots_avx512;
#endif
            zx::root_detail::power_one_half_chunks(v.data(), n - offset, step);
            bool all = true;
            for (std::int64_t k = 0; k < n - offset; ++k) all = all && same_value(v[k], expected[k + offset]);
            if (!all) std::printf("power one half, %d bits, offset %ld: differs from pow\n", bits, offset);
            CHECK(all);
        }
    }
#if defined(ZX_PANELS_X86)
    // The 512-bit test is the same test.
    if (zx::machine_vector_bits() >= 512) {
        bool same_mask = true;
        for (std::int64_t k = 0; k + 8 <= n; k += 8) {
            const unsigned wide = root_mask_512(s.data() + k);
            for (int c = 0; c < 8; c += 2) {
                const zx::lanes v{s[k + c], s[k + c + 1]};
                const zx::lane_mask known = zx::root_is_power_one_half(v, zx::sqrt_of(v));
                same_mask = same_mask && ((wide >> c) & 1) == (known[0] != 0) && ((wide >> (c + 1)) & 1) == (known[1] != 0);
            }
        }
        CHECK(same_mask);
    }
#endif
}

// ---- Mahalanobis forms with rows of VI side by side ---------------------------

static void mahalanobis_by_panels() {
    std::mt19937_64 rng(77);
    for (const std::int64_t d : {0, 1, 2, 7, 8, 9, 17, 130}) {
        const std::vector<double> x = hostile_values(d, rng), y = hostile_values(d, rng);
        const std::vector<double> finite_x = tie_values(d, rng);
        std::vector<double> vi = hostile_values(d * d, rng);
        std::vector<double> vi_wide(static_cast<std::size_t>(2 * d * d + 1));
        for (std::int64_t t = 0; t < d * d; ++t) vi_wide[2 * t] = vi[t];
        const zx::StridedMatrix forms[] = {
            zx::contiguous_matrix(vi.data(), d, d),
            {reinterpret_cast<const char*>(vi.data()), d, d, 8, static_cast<std::ptrdiff_t>(8 * d)},  // transposed
            {reinterpret_cast<const char*>(vi_wide.data()), d, d, static_cast<std::ptrdiff_t>(16 * d), 16},
            {reinterpret_cast<const char*>(vi.data() + (d > 0 ? (d - 1) * d : 0)), d, d,
             -static_cast<std::ptrdiff_t>(8 * d), 8},  // rows reversed
        };
        std::vector<double> diff(static_cast<std::size_t>(d)), tmp(static_cast<std::size_t>(d));
        for (const zx::StridedMatrix& VI : forms) {
            for (const auto* a : {&x, &finite_x}) {
                const zx::ContiguousReader rx{a->data()}, ry{y.data()};
                const double ref = zx::mahalanobis_form(rx, ry, VI, d, diff.data(), tmp.data());
                const double got = zx::mahalanobis_form_by_panels(rx, ry, VI, d, diff.data(), tmp.data());
                CHECK(same_value(got, ref));
            }
        }
    }
}

// ---- Choice of the vector width ------------------------------------------------

// A build without the development cap: the widest unit whatever the
// environment holds. With the cap: without ZX_MAX_VECTOR_BITS at the first
// choice, the widest unit, and the variable is not read later; with it, the
// cap is read at every choice.
static void vector_width_choice([[maybe_unused]] bool capped) {
    const int machine = zx::machine_vector_bits();
#if !defined(ZX_VECTOR_WIDTH_CAP)
    CHECK(zx::panel_vector_bits() == machine);
#else
    namespace pd = zx::panel_detail;
    using M = m::SqEuclidean;
    if (!capped) {
        CHECK(zx::panel_vector_bits() == machine);
        setenv(zx::kVectorBitsVariable, "128", 1);
        CHECK(zx::panel_vector_bits() == machine);
        unsetenv(zx::kVectorBitsVariable);
#if defined(ZX_PANELS_X86)
        if (machine >= 512) CHECK(pd::pick_panel_variant<M>().block == (&pd::panel_rows_avx512<M, 4>));
#endif
        return;
    }
    CHECK(zx::panel_vector_bits() == std::min(machine, 128));
    CHECK(pd::pick_panel_variant<M>().block == (&pd::panel_rows_base<M, 1>));
    CHECK(pd::pick_panel_variant<M>().rows == 1);
    setenv(zx::kVectorBitsVariable, "256", 1);
    CHECK(zx::panel_vector_bits() == std::min(machine, 256));
#if defined(ZX_PANELS_X86)
    if (machine >= 256) CHECK(pd::pick_panel_variant<M>().block == (&pd::panel_rows_avx2<M, 4>));
    // Metrics that opt out of a width fall back to the next narrower one.
    setenv(zx::kVectorBitsVariable, "512", 1);
    CHECK(zx::panel_vector_bits() == machine);
    if (machine >= 512) {
        CHECK(pd::pick_panel_variant<M>().block == (&pd::panel_rows_avx512<M, 4>));
        CHECK(pd::pick_panel_variant<m::Chebyshev>().block == (&pd::panel_rows_avx512<m::Chebyshev, 4>));
        CHECK(pd::pick_panel_variant<m::Jaccard>().block == (&pd::panel_rows_base<m::Jaccard, 1>));
        CHECK(pd::pick_panel_variant<m::Minkowski>().block == (&pd::panel_rows_base<m::Minkowski, 1>));
    }
#endif
    // Anything else is no cap.
    setenv(zx::kVectorBitsVariable, "300", 1);
    CHECK(zx::panel_vector_bits() == machine);
    unsetenv(zx::kVectorBitsVariable);
    CHECK(zx::panel_vector_bits() == machine);
#endif
}

// Which metrics take the lane paths (the rest fold or project pair by pair).
static_assert(zx::folds_lanes<m::SqEuclidean> && zx::projects_lanes<m::SqEuclidean>);
static_assert(zx::projects_lanes<m::Euclidean<ClampedSqrt>> && zx::projects_lanes<m::Euclidean<PlainSqrt>>);
static_assert(zx::folds_lanes<m::Euclidean<PowerOneHalf>> && !zx::projects_lanes<m::Euclidean<PowerOneHalf>>);
static_assert(!zx::folds_lanes<m::Minkowski>);
static_assert(zx::projects_lanes<m::BrayCurtis<FloorKeepNan>> && zx::projects_lanes<m::Jaccard>);
static_assert(zx::projects_lanes<m::Hamming> && zx::projects_lanes<m::Chebyshev>);
static_assert(zx::folds_lanes<m::CosineDistance<PlainSqrt>>);
static_assert(zx::projects_lanes<m::ChiSquared<FloorKeepNan>> && zx::projects_lanes<m::Hellinger>);
static_assert(zx::loads_values<m::Hellinger> && !zx::loads_values<m::Dot>);

int main(int argc, char** argv) {
    // "capped": run with ZX_MAX_VECTOR_BITS=128 set, checks only the width
    // choice (which the cap sets only in a development build); otherwise run
    // without it, everything.
    const bool capped = argc > 1 && std::strcmp(argv[1], "capped") == 0;
    vector_width_choice(capped);
    if (capped) {
        if (failures == 0) std::printf("ok\n");
        return failures == 0 ? 0 : 1;
    }
    floors_and_roots();
    edge_results();
    mahalanobis();
    sqeuclidean_shorthands();
    std::mt19937_64 rng(12345);
    agree_all_shapes(m::SqEuclidean{}, rng);
    agree_all_shapes(m::Euclidean<ClampedSqrt>{}, rng);
    agree_all_shapes(m::Euclidean<PowerOneHalf>{}, rng);
    agree_all_shapes(m::Euclidean<PlainSqrt>{}, rng);
    agree_all_shapes(m::Canberra<FloorReplaceNan>{}, rng);
    agree_all_shapes(m::CosineSimilarity<PowerOneHalf>{}, rng);
    agree_all_shapes(m::Manhattan{}, rng);
    agree_all_shapes(m::Chebyshev{}, rng);
    agree_all_shapes(m::Minkowski(3.0), rng);
    agree_all_shapes(m::Canberra<FloorKeepNan>{}, rng);
    agree_all_shapes(m::BrayCurtis<FloorKeepNan>{}, rng);
    agree_all_shapes(m::BrayCurtis<FloorReplaceNan>{}, rng);
    agree_all_shapes(m::Dot{}, rng);
    agree_all_shapes(m::CosineDistance<PlainSqrt>{}, rng);
    agree_all_shapes(m::Hamming(5), rng);
    agree_all_shapes(m::Jaccard{}, rng);
    agree_all_shapes(m::ChiSquared<FloorKeepNan>{}, rng);
    agree_all_shapes(m::AdditiveChiSquared<FloorKeepNan>{}, rng);
    agree_all_shapes(m::Hellinger{}, rng);
    packing();
    power_one_half_without_pow();
    mahalanobis_by_panels();
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
