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

// The autocorrelation terms of a float64 copy c of the series (n values,
// demeaned in place when asked): denominator sum of c[k]^2, numerator sum of
// c[k + lag]*c[k] for k = 0 .. n - lag - 1, both in index order from 0.0.
// c = the n values of x, less their mean when `demean` (the sum taken while
// copying, in index order from 0.0).
inline void centred_copy(const StridedReader& x, std::int64_t n, bool demean, double* c) {
    double s = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        c[k] = x[k];
        s = s + c[k];
    }
    if (!demean) return;
    const double mean = s / static_cast<double>(n);
    for (std::int64_t k = 0; k < n; ++k) c[k] = c[k] - mean;
}

inline double sum_of_squares(const double* c, std::int64_t n) {
    double s = 0.0;
    for (std::int64_t k = 0; k < n; ++k) s = s + c[k] * c[k];
    return s;
}

inline double lagged_products(const double* c, std::int64_t n, std::int64_t lag) {
    double s = 0.0;
    for (std::int64_t k = 0; k < n - lag; ++k) s = s + c[k + lag] * c[k];
    return s;
}

// Values of c past its n values that the lag blocks may load (and ignore).
inline constexpr std::int64_t kLagPadding = 12;

// The numerators of lags first .. first + count - 1 (count <= 2V, every lag
// below n) into num: one pass over k in which each lag keeps its own
// accumulator in index order, two lags side by side in each of V vector
// registers. c holds kLagPadding readable values after its n values (the
// lanes of lags beyond count read them and are dropped).
template <int V>
inline void lagged_products_block(const double* c, std::int64_t n, std::int64_t first, int count,
                                  double* num) {
    using v2 = double __attribute__((vector_size(16)));  // one SSE2 register
    const std::int64_t last = first + count - 1;
    const std::int64_t shared = n - last;  // k below this serves every lag of the block
    const double* lagged = c + first;
    v2 acc[V];
    for (int v = 0; v < V; ++v) acc[v] = v2{0.0, 0.0};
    for (std::int64_t k = 0; k < shared; ++k) {
        const v2 ck = {c[k], c[k]};
        for (int v = 0; v < V; ++v) {
            v2 l;
            std::memcpy(&l, lagged + k + 2 * v, sizeof l);
            acc[v] = acc[v] + l * ck;
        }
    }
    for (int l = 0; l < count; ++l) {
        double s = acc[l / 2][l % 2];
        const std::int64_t lag = first + l;
        for (std::int64_t k = std::max<std::int64_t>(shared, 0); k < n - lag; ++k) s = s + c[k + lag] * c[k];
        num[l] = s;
    }
}

// All numerators of lags first .. last (0 <= first, last < n), up to twelve
// lags per pass. Lag 0 is the denominator, the sum of c[k]^2.
inline void lagged_products_range(const double* c, std::int64_t n, std::int64_t first, std::int64_t last,
                                  double* num) {
    for (std::int64_t lag = first; lag <= last; lag += 12) {
        const int count = static_cast<int>(std::min<std::int64_t>(12, last - lag + 1));
        double* out = num + (lag - first);
        switch ((count + 1) / 2) {
            case 1: lagged_products_block<1>(c, n, lag, count, out); break;
            case 2: lagged_products_block<2>(c, n, lag, count, out); break;
            case 3: lagged_products_block<3>(c, n, lag, count, out); break;
            case 4: lagged_products_block<4>(c, n, lag, count, out); break;
            case 5: lagged_products_block<5>(c, n, lag, count, out); break;
            default: lagged_products_block<6>(c, n, lag, count, out); break;
        }
    }
}

}  // namespace zx::series
