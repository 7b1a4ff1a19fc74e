// Time-series statistics over one float64 series read through its stride:
// moving average with an updated running sum, normalised autocorrelation,
// simple exponential smoothing and an offline two-sided CUSUM. Every sum runs
// in index order from 0.0, one rounded operation at a time. Knows no Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/metrics.hpp"
#include "common/typed/strided.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zx::series {

using Series = typed::Strided<double, 1>;

// (x[0] + ... + x[n-1], in order from 0.0) / n.
template <class X>
inline double series_mean(const X& x, std::int64_t n) {
    double s = 0.0;
    for (std::int64_t k = 0; k < n; ++k) s = s + x[k];
    return s / static_cast<double>(n);
}

// Element k of a series through its byte stride.
inline StridedReader reader_of(const Series& x) { return {x.data, x.strides[0]}; }

// out[k] = the mean of x[k .. k + window - 1] for k = 0 .. n - window, the
// running sum updated as s = (x[k + window - 1] - x[k - 1]) + s.
inline void rolling_mean(const Series& xs, std::int64_t window, double* out) {
    const StridedReader x = reader_of(xs);
    const std::int64_t n = xs.shape[0];
    const double w = static_cast<double>(window);
    double s = 0.0;
    for (std::int64_t k = 0; k < window; ++k) s = s + x[k];
    out[0] = s / w;
    for (std::int64_t k = 1; k <= n - window; ++k) {
        s = (x[k + window - 1] - x[k - 1]) + s;
        out[k] = s / w;
    }
}

// out[0] = x[0]; out[k] = alpha*x[k] + (1 - alpha)*out[k - 1].
inline void exponential_smoothing(const Series& xs, double alpha, double* out) {
    const StridedReader x = reader_of(xs);
    const std::int64_t n = xs.shape[0];
    const double keep = 1.0 - alpha;
    double prev = x[0];
    out[0] = prev;
    for (std::int64_t k = 1; k < n; ++k) {
        prev = alpha * x[k] + keep * prev;
        out[k] = prev;
    }
}

// v < 0 ? 0 : v and v > 0 ? 0 : v (a NaN stays), without a branch: the
// sign of a running sum flips unpredictably.
inline double zero_below(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_max_sd(_mm_setzero_pd(), _mm_set_sd(v)));  // 0 > v ? 0 : v
#else
    return v < 0.0 ? 0.0 : v;
#endif
}

inline double zero_above(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_min_sd(_mm_setzero_pd(), _mm_set_sd(v)));  // 0 < v ? 0 : v
#else
    return v > 0.0 ? 0.0 : v;
#endif
}

// Positions j at which the offline CUSUM alarms: d = (x[j] - mean) - drift
// feeds both sums; pos = d + pos, 0 when below 0; neg = d + neg, 0 when above
// 0 (a NaN stays); direction 1 tests pos > threshold, 2 tests -neg >
// threshold, any other both; an alarm resets both sums.
inline std::vector<std::int64_t> cusum_change_points(const Series& xs, double threshold, double drift,
                                                     int direction) {
    const StridedReader x = reader_of(xs);
    const std::int64_t n = xs.shape[0];
    const double mean = series_mean(x, n);
    const bool up = direction != 2, down = direction != 1;
    std::vector<std::int64_t> alarms;
    double pos = 0.0, neg = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double d = (x[j] - mean) - drift;
        pos = zero_below(d + pos);
        neg = zero_above(d + neg);
        if ((up && pos > threshold) || (down && -neg > threshold)) {
            alarms.push_back(j);
            pos = 0.0;
            neg = 0.0;
        }
    }
    return alarms;
}

// The autocorrelation terms of the float64 series c (n values): with
// centring, c[k] is x[k] - mean, the mean being the sum of the values in
// index order from 0.0 over n; each centred value is formed where it is used,
// the same subtraction as centring a copy first. The numerator of a lag is
// the sum of c[k + lag]*c[k] for k = 0 .. n - lag - 1 in index order from
// 0.0; lag 0's is the denominator, the sum of c[k]^2.
struct Centring {
    bool demean;
    double mean;  // 0.0 and unused without centring
    double operator()(double v) const { return demean ? v - mean : v; }
};

inline Centring centring_of(const double* x, std::int64_t n, bool demean) {
    return {demean, demean ? series_mean(x, n) : 0.0};
}

// The numerators of lags first .. first + count - 1 (count <= V lanes of
// Vec, every lag below n) into num: one pass over k in which each lag keeps
// its own accumulator in index order, the lags side by side in the lanes of V
// vector values. The vector loop stops where the highest lane would read
// past x; the rest of each lag's sum continues in order, one term at a time.
// value in every lane of Vec, as one broadcast instruction.
#if defined(ZX_PANELS_X86)
[[gnu::target("avx512f")]] inline lanes8 broadcast8(double value) { return (lanes8)_mm512_set1_pd(value); }
#endif

template <class Vec>
ZX_LANE_FN Vec broadcast(double value) {
#if defined(ZX_PANELS_X86)
    if constexpr (lane_count<Vec> == 8) return broadcast8(value);
#endif
    return splat<Vec>(value);
}

template <class Vec, int V, bool Demean>
ZX_LANE_FN void lagged_products_body(const double* x, std::int64_t n, double mean, std::int64_t first, int count,
                                     double* num) {
    constexpr std::int64_t L = lane_count<Vec>;
    const Centring centre{Demean, mean};
    const std::int64_t shared = n - (first + V * L - 1);  // k below this: every lane reads inside x
    const double* lagged = x + first;
    const Vec m = splat<Vec>(mean);
    Vec acc[V];
    for (int v = 0; v < V; ++v) acc[v] = splat<Vec>(0.0);
    for (std::int64_t k = 0; k < shared; ++k) {
        const Vec ck = broadcast<Vec>(centre(x[k]));
        for (int v = 0; v < V; ++v) {
            Vec l;
            std::memcpy(&l, lagged + k + v * L, sizeof l);
            if constexpr (Demean) l = l - m;
            acc[v] = acc[v] + l * ck;
        }
    }
    for (int l = 0; l < count; ++l) {
        double s = acc[l / L][l % L];
        const std::int64_t lag = first + l;
        for (std::int64_t k = std::max<std::int64_t>(shared, 0); k < n - lag; ++k) {
            s = s + centre(x[k + lag]) * centre(x[k]);
        }
        num[l] = s;
    }
}

template <int V, bool Demean>
void lagged_products_base(const double* x, std::int64_t n, double mean, std::int64_t first, int count, double* num) {
    lagged_products_body<lanes, V, Demean>(x, n, mean, first, count, num);
}

#if defined(ZX_PANELS_X86)
// The same sums with eight lags in each value of the 512-bit vector unit:
// still one IEEE operation per step of each lag.
template <int V, bool Demean>
[[gnu::target("avx512f")]] void lagged_products_512(const double* x, std::int64_t n, double mean,
                                                    std::int64_t first, int count, double* num) {
    lagged_products_body<lanes8, V, Demean>(x, n, mean, first, count, num);
}
#endif

template <bool Demean>
inline void lagged_products_range_of(const double* x, std::int64_t n, double mean, std::int64_t first,
                                     std::int64_t last, double* num) {
#if defined(ZX_PANELS_X86)
    if (panel_vector_bits() >= 512) {
        for (std::int64_t lag = first; lag <= last; lag += 16) {
            const int count = static_cast<int>(std::min<std::int64_t>(16, last - lag + 1));
            double* out = num + (lag - first);
            if (count <= 8) {
                lagged_products_512<1, Demean>(x, n, mean, lag, count, out);
            } else {
                lagged_products_512<2, Demean>(x, n, mean, lag, count, out);
            }
        }
        return;
    }
#endif
    for (std::int64_t lag = first; lag <= last; lag += 12) {
        const int count = static_cast<int>(std::min<std::int64_t>(12, last - lag + 1));
        double* out = num + (lag - first);
        switch ((count + 1) / 2) {
            case 1: lagged_products_base<1, Demean>(x, n, mean, lag, count, out); break;
            case 2: lagged_products_base<2, Demean>(x, n, mean, lag, count, out); break;
            case 3: lagged_products_base<3, Demean>(x, n, mean, lag, count, out); break;
            case 4: lagged_products_base<4, Demean>(x, n, mean, lag, count, out); break;
            case 5: lagged_products_base<5, Demean>(x, n, mean, lag, count, out); break;
            default: lagged_products_base<6, Demean>(x, n, mean, lag, count, out); break;
        }
    }
}

// All numerators of lags first .. last (0 <= first, last < n) of the series
// x centred by `centre`: sixteen lags per pass over x on the 512-bit vector
// unit, twelve on the baseline registers.
inline void lagged_products_range(const double* x, std::int64_t n, const Centring& centre, std::int64_t first,
                                  std::int64_t last, double* num) {
    if (centre.demean) {
        lagged_products_range_of<true>(x, n, centre.mean, first, last, num);
    } else {
        lagged_products_range_of<false>(x, n, 0.0, first, last, num);
    }
}

}  // namespace zx::series
