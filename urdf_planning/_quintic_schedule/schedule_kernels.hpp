// Kernels of _quintic_schedule: segment durations of the quintic retiming,
// sampling of rest-to-rest blends per segment, and peak absolute values of a
// stack of sampled quantities. Pure C++ over validated, C-contiguous buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zx::quintic {

// Peaks of the quintic blend s(u) = 10u^3 - 15u^4 + 6u^5 and its derivatives:
// max s' = 1.875, max |s''| = 10 / sqrt(3), max |s'''| = 60.
inline constexpr double kPeakVelocity = 1.875;
inline constexpr double kPeakJerk = 60.0;
inline double peak_acceleration_factor() { return 10.0 / std::sqrt(3.0); }

// Shortest duration of every segment l (waypoint l to l + 1) for which the
// synchronised quintic blend respects the per-joint limits: starts at
// `minimum_duration` and grows, joint by joint in order, to the velocity-,
// acceleration- and jerk-limited durations (acceleration and jerk only when
// their limits are given, i.e. non-null). A bound replaces T only when it is
// strictly larger.
inline void retime_durations(const double* path, std::int64_t n_points, std::int64_t n_joints,
                             const double* velocity_limits, const double* acceleration_limits,
                             const double* jerk_limits, double minimum_duration,
                             double* durations) {
    const double k_a = peak_acceleration_factor();
    const auto raise_to = [](double x, double& T) {
        if (x > T) T = x;
    };
    for (std::int64_t l = 0; l + 1 < n_points; ++l) {
        const double* q0 = path + l * n_joints;
        const double* q1 = q0 + n_joints;
        double T = minimum_duration;
        for (std::int64_t m = 0; m < n_joints; ++m) {
            const double R = std::fabs(q1[m] - q0[m]);
            raise_to((R * kPeakVelocity) / velocity_limits[m], T);
            if (acceleration_limits) raise_to(std::sqrt((R * k_a) / acceleration_limits[m]), T);
            if (jerk_limits) raise_to(std::cbrt((R * kPeakJerk) / jerk_limits[m]), T);
        }
        durations[l] = T;
    }
}

enum class Blend { cubic, quintic };

// Normalised time of sample k of a segment sampled at K points (both ends
// included); a single sample sits at the segment's start.
inline double normalised_time(std::int64_t k, std::int64_t K) {
    return K == 1 ? 0.0 : static_cast<double>(k) / static_cast<double>(K - 1);
}

// Blend factors at normalised time u of a segment of duration T: position s,
// and velocity, acceleration and jerk per unit displacement.
struct BlendFactors {
    double s, sv, sa, sj;
};

template <Blend kind, bool with_jerk>
inline BlendFactors blend_factors(double u, double T) {
    const double u2 = u * u;
    const double u3 = u2 * u;
    BlendFactors f{0.0, 0.0, 0.0, 0.0};
    if constexpr (kind == Blend::cubic) {
        // s(u) = 3u^2 - 2u^3
        f.s = u2 * 3.0 - (u3 + u3);
        f.sv = (u * 6.0 - u2 * 6.0) / T;
        f.sa = (6.0 - u * 12.0) / (T * T);
    } else {
        // s(u) = 10u^3 - 15u^4 + 6u^5
        const double u4 = u3 * u;
        const double u5 = u4 * u;
        f.s = (u3 * 10.0 - u4 * 15.0) + u5 * 6.0;
        f.sv = ((u2 * 30.0 - u3 * 60.0) + u4 * 30.0) / T;
        f.sa = ((u * 60.0 - u2 * 180.0) + u3 * 120.0) / (T * T);
        if constexpr (with_jerk) f.sj = ((60.0 - u * 360.0) + u2 * 360.0) / ((T * T) * T);
    }
    return f;
}

// Where the samples go: time (N,) and the per-joint quantities (N, n_joints),
// row-major; `jerk` is written only by the jerk-carrying sampler.
struct TrajectorySamples {
    double* time;
    double* position;
    double* velocity;
    double* acceleration;
    double* jerk;
};

// Samples the waypoint path q (n_waypoints, n_joints) segment by segment,
// segment l lasting durations[l], K samples per segment counting both ends; the
// first sample of every segment after the first is skipped (it is the last of
// the segment before), so the shared waypoint carries the values of the segment
// that ends there. Writes (n_waypoints - 2)(K - 1) + K samples.
template <Blend kind, bool with_jerk>
void sample_segments(const double* q, std::int64_t n_waypoints, std::int64_t n_joints,
                     const double* durations, std::int64_t K, const TrajectorySamples& out) {
    double* __restrict__ time = out.time;
    double* __restrict__ position = out.position;
    double* __restrict__ velocity = out.velocity;
    double* __restrict__ acceleration = out.acceleration;
    double* __restrict__ jerk = out.jerk;
    double start = 0.0;
    std::int64_t n = 0;
    for (std::int64_t l = 0; l + 1 < n_waypoints; ++l) {
        const double T = durations[l];
        const double* __restrict__ q0 = q + l * n_joints;
        const double* __restrict__ q1 = q0 + n_joints;
        for (std::int64_t k = (l == 0 ? 0 : 1); k < K; ++k, ++n) {
            const double u = normalised_time(k, K);
            const BlendFactors f = blend_factors<kind, with_jerk>(u, T);
            time[n] = u * T + start;
            const std::int64_t row = n * n_joints;
            for (std::int64_t m = 0; m < n_joints; ++m) {
                const double d = q1[m] - q0[m];
                position[row + m] = d * f.s + q0[m];
                velocity[row + m] = d * f.sv;
                acceleration[row + m] = d * f.sa;
                if constexpr (with_jerk) jerk[row + m] = d * f.sj;
            }
        }
        start = start + T;
    }
}

// Rows of `width` values that one pass of the peak loop covers: enough for a
// long inner loop when the rows are short.
inline std::int64_t peak_block_rows(std::int64_t width) {
    constexpr std::int64_t kMinBlock = 64;
    return width >= kMinBlock ? 1 : (kMinBlock + width - 1) / width;
}

// Scratch values the peak loop needs for rows of `width` values.
inline std::int64_t peak_scratch_size(std::int64_t width) { return peak_block_rows(width) * width; }

// Largest absolute value of every (joint, metric) column of `values`
// (n_samples, n_joints, n_metrics) over the samples, written quantity-major to
// out (n_metrics, n_joints). A peak starts at +0 and takes only a strictly
// larger |v|; the largest value does not depend on the order in which the
// samples are met, so they are walked outermost, in memory order, a block of
// rows at a time into per-row running peaks (`peak`, peak_scratch_size(width)
// values) that are folded at the end.
inline void peak_abs_values(const double* values, std::int64_t n_samples, std::int64_t n_joints,
                            std::int64_t n_metrics, double* __restrict__ peak,
                            double* __restrict__ out) {
    const auto take = [](double a, double p) { return a > p ? a : p; };
    const std::int64_t width = n_joints * n_metrics;
    const std::int64_t rows = std::min(peak_block_rows(width), n_samples);
    const std::int64_t block = rows * width;
    std::fill(peak, peak + block, 0.0);
    const std::int64_t full_blocks = n_samples / rows;
    for (std::int64_t b = 0; b < full_blocks; ++b) {
        const double* __restrict__ x = values + b * block;
        for (std::int64_t e = 0; e < block; ++e) peak[e] = take(std::fabs(x[e]), peak[e]);
    }
    for (std::int64_t k = full_blocks * rows; k < n_samples; ++k) {
        const double* __restrict__ x = values + k * width;
        for (std::int64_t e = 0; e < width; ++e) peak[e] = take(std::fabs(x[e]), peak[e]);
    }
    for (std::int64_t r = 1; r < rows; ++r) {
        for (std::int64_t e = 0; e < width; ++e) peak[e] = take(peak[r * width + e], peak[e]);
    }
    for (std::int64_t i = 0; i < n_metrics; ++i) {
        for (std::int64_t j = 0; j < n_joints; ++j) out[i * n_joints + j] = peak[j * n_metrics + i];
    }
}

}  // namespace zx::quintic
