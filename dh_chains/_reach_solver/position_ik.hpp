// Damped least-squares position inverse kinematics of one DH chain for a batch
// of target points. Plain C++ over validated, contiguous data; runs on one
// thread, targets strictly in row order (a target may start from the previous
// target's solution).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/dh.hpp"
#include "common/scratch.hpp"

namespace zx::reach {

// How each target's start value is chosen.
enum class SeedKind { none, vector, per_target };

struct IkProblem {
    const DhChain* chain = nullptr;
    const double* base = nullptr;   // 16 values
    const double* tool = nullptr;   // 16 values, or null: no tool multiplication
    const double* targets = nullptr;  // (n_targets, 3)
    std::int64_t n_targets = 0;
    SeedKind seed_kind = SeedKind::none;
    const double* seeds = nullptr;    // (n,) or (n_targets, n)
    const double* limits = nullptr;   // (n, 2) [lower, upper] rows, or null
    const double* default_start = nullptr;  // (n,): zeros or the limit midpoints
    int max_iter = 100;
    double tol = 1e-6;
    double lambda2 = 1e-8;  // damping squared
    double step_size = 1.0;
    bool warm_start = true;
};

// Per-call working storage: joint vector, frame origins and z axes in front
// of each joint, the (6, n) Jacobian (rows 0-2 used). Allocated once.
struct IkScratch {
    explicit IkScratch(std::int64_t n)
        : origins(checked_elements({n, 3})), z_axes(checked_elements({n, 3})),
          jacobian(checked_elements({n, 6})) {}
    ScratchArray<double> origins;
    ScratchArray<double> z_axes;
    ScratchArray<double> jacobian;
};

// Solves y from [M | e] by Gauss-Jordan elimination with partial pivoting
// (strictly larger magnitude wins, ties keep the earlier row). Returns false,
// leaving y unset, when a pivot magnitude is 1e-15 or less; a NaN pivot goes on.
inline bool gauss_jordan_3x4(double G[3][4], double y[3]) {
    for (int k = 0; k < 3; ++k) {
        int p = k;
        for (int r = k + 1; r < 3; ++r) {
            if (std::fabs(G[r][k]) > std::fabs(G[p][k])) p = r;
        }
        if (std::fabs(G[p][k]) <= 1e-15) return false;
        if (p != k) {
            for (int s = k; s < 4; ++s) std::swap(G[k][s], G[p][s]);
        }
        const double pivot = G[k][k];
        for (int s = k; s < 4; ++s) G[k][s] = G[k][s] / pivot;
        for (int r = 0; r < 3; ++r) {
            if (r == k) continue;
            const double f = G[r][k];
            for (int s = k; s < 4; ++s) G[r][s] = G[r][s] - f * G[k][s];
        }
    }
    y[0] = G[0][3];
    y[1] = G[1][3];
    y[2] = G[2][3];
    return true;
}

// Damped least-squares iterations for one target, starting from q (n values,
// updated in place). Each iteration: walk the chain, stop when tol >= |e|
// (never on a NaN error), build the linear Jacobian rows, solve
// (J J^T + lambda^2 I) y = e, then q_j := (c_j . y) * step_size + q_j, clamped
// to the limits when given.
inline void solve_one_target(const IkProblem& pb, const double* target, double* q,
                             IkScratch& scratch) {
    const DhChain& chain = *pb.chain;
    const std::int64_t n = chain.size();
    double* origins = scratch.origins.data();
    double* z_axes = scratch.z_axes.data();
    double* J = scratch.jacobian.data();
    const double* row0 = J;
    const double* row1 = J + n;
    const double* row2 = J + 2 * n;
    DhWalkRecord record;
    record.origins = origins;
    record.z_axes = z_axes;
    for (int iter = 0; iter < pb.max_iter; ++iter) {
        double E[16];
        walk_dh_chain(chain, q, pb.base, pb.tool, E, record);
        const double pe[3] = {E[3], E[7], E[11]};
        const double e[3] = {target[0] - pe[0], target[1] - pe[1], target[2] - pe[2]};
        const double err = std::sqrt((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]);
        if (pb.tol >= err) return;

        for (std::int64_t j = 0; j < n; ++j) {
            geometric_jacobian_column(!chain.prismatic(j), z_axes + 3 * j, origins + 3 * j, pe, J,
                                      j, n);
        }
        double m00 = 0.0, m01 = 0.0, m02 = 0.0, m11 = 0.0, m12 = 0.0, m22 = 0.0;
        for (std::int64_t j = 0; j < n; ++j) {
            const double c0 = row0[j], c1 = row1[j], c2 = row2[j];
            m00 = m00 + c0 * c0;
            m01 = m01 + c0 * c1;
            m02 = m02 + c0 * c2;
            m11 = m11 + c1 * c1;
            m12 = m12 + c1 * c2;
            m22 = m22 + c2 * c2;
        }
        m00 = m00 + pb.lambda2;
        m11 = m11 + pb.lambda2;
        m22 = m22 + pb.lambda2;
        double G[3][4] = {{m00, m01, m02, e[0]}, {m01, m11, m12, e[1]}, {m02, m12, m22, e[2]}};
        double y[3];
        if (!gauss_jordan_3x4(G, y)) return;

        for (std::int64_t j = 0; j < n; ++j) {
            double v = ((row0[j] * y[0] + row1[j] * y[1]) + row2[j] * y[2]) * pb.step_size + q[j];
            if (pb.limits != nullptr) {
                const double lower = pb.limits[2 * j];
                const double upper = pb.limits[2 * j + 1];
                if (v > upper) v = upper;
                v = v > lower ? v : lower;
            }
            q[j] = v;
        }
    }
}

// All targets in row order into result (n_targets, n). Start value of target
// t: row t of per-target seeds; else the previous row when warm-starting and
// t > 0; else the seed vector, or the default start vector without seeds.
// Start values are never clamped.
inline void solve_position_ik(const IkProblem& pb, IkScratch& scratch, double* result) {
    const std::int64_t n = pb.chain->size();
    for (std::int64_t t = 0; t < pb.n_targets; ++t) {
        const double* start;
        if (pb.seed_kind == SeedKind::per_target) {
            start = pb.seeds + t * n;
        } else if (pb.warm_start && t > 0) {
            start = result + (t - 1) * n;
        } else {
            start = pb.seed_kind == SeedKind::vector ? pb.seeds : pb.default_start;
        }
        double* q = result + t * n;
        std::copy(start, start + n, q);
        solve_one_target(pb, pb.targets + 3 * t, q, scratch);
    }
}

}  // namespace zx::reach
