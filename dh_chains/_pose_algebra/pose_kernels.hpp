// Kernels of _pose_algebra: batched composition of 4x4 transforms and pose
// interpolation between two poses. Plain C++ over validated, contiguous data;
// the composition also has a path on the 256-bit vector unit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/rotation.hpp"
#include "common/transform4.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZX_POSE_AVX2 1
#endif

namespace zx::pose {

// out[i] = T[i][0] * T[i][1] * ... * T[i][k - 1], each later factor on the
// right, full 4x4 products (bottom rows included) in the order of
// mat4_multiply, one 4x4 at a time. T is (n_samples, k, 4, 4), k >= 1; out is
// (n_samples, 4, 4) and must not overlap T.
inline void compose_transform_plain(const double* T, std::int64_t n_samples, std::int64_t k,
                                    double* out) {
    for (std::int64_t i = 0; i < n_samples; ++i) {
        const double* factors = T + i * k * 16;
        double acc[16];
        std::copy(factors, factors + 16, acc);
        for (std::int64_t j = 1; j < k; ++j) mat4_multiply(acc, factors + j * 16, acc);
        std::copy(acc, acc + 16, out + i * 16);
    }
}

#ifdef ZX_POSE_AVX2
// The same products with each matrix row in one 256-bit vector: row r of
// acc * B is ((acc[r][0] * B[0] + acc[r][1] * B[1]) + acc[r][2] * B[2]) +
// acc[r][3] * B[3] over the rows B[0..3] of B, so every lane forms the sum of
// mat4_multiply in its order, each product and sum rounded on its own (no
// fused multiply-add), and the bits equal those of compose_transform_plain.
[[gnu::target("avx2")]] inline void compose_transform_avx2(const double* T, std::int64_t n_samples,
                                                           std::int64_t k, double* out) {
    for (std::int64_t i = 0; i < n_samples; ++i) {
        const double* factors = T + i * k * 16;
        __m256d acc[4];
        for (int r = 0; r < 4; ++r) acc[r] = _mm256_loadu_pd(factors + 4 * r);
        for (std::int64_t j = 1; j < k; ++j) {
            const double* b = factors + j * 16;
            const __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + 4);
            const __m256d b2 = _mm256_loadu_pd(b + 8), b3 = _mm256_loadu_pd(b + 12);
            for (int r = 0; r < 4; ++r) {
                const __m256d a = acc[r];
                __m256d sum = _mm256_add_pd(_mm256_mul_pd(_mm256_permute4x64_pd(a, 0x00), b0),
                                            _mm256_mul_pd(_mm256_permute4x64_pd(a, 0x55), b1));
                sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0xaa), b2));
                acc[r] = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_permute4x64_pd(a, 0xff), b3));
            }
        }
        for (int r = 0; r < 4; ++r) _mm256_storeu_pd(out + i * 16 + 4 * r, acc[r]);
    }
}
#endif

// compose_transform_plain, on the 256-bit vector unit when the processor has
// one; both paths give the same bits.
inline void compose_transform_kernel(const double* T, std::int64_t n_samples, std::int64_t k,
                                     double* out) {
#ifdef ZX_POSE_AVX2
    if (__builtin_cpu_supports("avx2")) {
        compose_transform_avx2(T, n_samples, k, out);
        return;
    }
#endif
    compose_transform_plain(T, n_samples, k, out);
}

// Everything interpolate_pose_kernel needs from start and end: the two unit
// quaternions (q1 already on the shorter arc), the clamped cosine c of their
// angle, and the translations of both poses.
struct PoseInterpolation {
    Quaternion q0;
    Quaternion q1;
    double c = 1.0;
    double t0[3] = {0.0, 0.0, 0.0};
    double t1[3] = {0.0, 0.0, 0.0};
};

// Fixes the shorter arc and the clamped cosine from two unit quaternions.
inline PoseInterpolation plan_pose_interpolation(const Quaternion& q0, Quaternion q1,
                                                 const double* start, const double* end) {
    PoseInterpolation plan;
    double dot = quaternion_dot(q0, q1);
    if (dot < 0.0) {
        dot = -dot;
        q1 = Quaternion{-q1.w, -q1.x, -q1.y, -q1.z};
    }
    double c = dot < 1.0 ? dot : 1.0;
    c = std::max(c, -1.0);
    plan.q0 = q0;
    plan.q1 = q1;
    plan.c = c;
    for (int r = 0; r < 3; ++r) {
        plan.t0[r] = start[4 * r + 3];
        plan.t1[r] = end[4 * r + 3];
    }
    return plan;
}

// One pose per alpha into out (n_alphas, 4, 4): rotation by normalised linear
// interpolation when c > 0.9995, else spherical interpolation (not normalised
// again); translation (t1 - t0) * alpha + t0; bottom row [0, 0, 0, 1]. Alphas
// are not clamped, so values outside [0, 1] extrapolate. out must not overlap
// alphas.
inline void interpolate_pose_kernel(const PoseInterpolation& plan, const double* alphas,
                                    std::int64_t n_alphas, double* out) {
    const Quaternion& a = plan.q0;
    const Quaternion& b = plan.q1;
    const bool linear = plan.c > 0.9995;
    const double theta = linear ? 0.0 : std::acos(plan.c);
    const double s = linear ? 1.0 : std::sin(theta);
    for (std::int64_t i = 0; i < n_alphas; ++i) {
        const double alpha = alphas[i];
        Quaternion q;
        if (linear) {
            q.w = (b.w - a.w) * alpha + a.w;
            q.x = (b.x - a.x) * alpha + a.x;
            q.y = (b.y - a.y) * alpha + a.y;
            q.z = (b.z - a.z) * alpha + a.z;
            q = quaternion_divide(q, quaternion_norm(q));
        } else {
            const double ka = std::sin((1.0 - alpha) * theta) / s;
            const double kb = std::sin(theta * alpha) / s;
            q.w = a.w * ka + b.w * kb;
            q.x = a.x * ka + b.x * kb;
            q.y = a.y * ka + b.y * kb;
            q.z = a.z * ka + b.z * kb;
        }
        double* o = out + i * 16;
        quaternion_to_rotation(q, o, 4);
        for (int r = 0; r < 3; ++r) o[4 * r + 3] = (plan.t1[r] - plan.t0[r]) * alpha + plan.t0[r];
        o[12] = 0.0;
        o[13] = 0.0;
        o[14] = 0.0;
        o[15] = 1.0;
    }
}

}  // namespace zx::pose
