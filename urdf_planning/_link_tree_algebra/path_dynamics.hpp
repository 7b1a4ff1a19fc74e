// Joint-space dynamics of a URDF path carrying one rigid link per path joint
// (fixed joints included): mass matrix and gravity vector, the Coriolis vector
// from central differences of the mass matrix, and joint efforts by a
// Newton-Euler pass in world coordinates. Each *_rows body fills the result
// rows of a block of samples [begin, end) and allocates its working storage
// once per block (sizes checked: std::bad_alloc when they cannot be addressed).
// Pure C++, no Python.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/dynamics.hpp"
#include "common/scratch.hpp"
#include "common/transform4.hpp"
#include "urdf_planning/_link_tree_algebra/urdf_path.hpp"

namespace zx::link_tree {

// One batch: the prepared path, the mass model (n_path links), the joint
// positions (n_samples x n_active), the base (16 values) and the gravity
// vector (3 values), shared read-only by every block. There is no tool.
struct DynamicsBatch {
    const PreparedPath* path;
    LinkMassModel model;
    const double* q;
    const double* base;
    const double* gravity;
};

// Working storage of urdf_mass_matrix_and_gravity: the link frames F_1 .. F_p
// and, component by component (3 x n_active each), the joint axes z_i, the
// joint origins o_i and one link's linear Jacobian columns.
class UrdfMassWorkspace {
public:
    UrdfMassWorkspace(std::int64_t n_path, std::int64_t n_active)
        : n_path_(n_path),
          n_active_(n_active),
          buf_(checked_total({checked_elements({n_path, 16}), checked_elements({n_active, 9})})) {}

    double* frames() { return buf_.data(); }
    double* axes() { return buf_.data() + 16 * n_path_; }
    double* origins() { return axes() + 3 * n_active_; }
    double* jacobian() { return origins() + 3 * n_active_; }

private:
    std::int64_t n_path_;
    std::int64_t n_active_;
    ScratchArray<double> buf_;
};

// M (a x a, symmetrised) and/or g (a) of one configuration q, a = n_active.
// Link j (frame F_(j+1)) is moved by the active joints among path joints
// 0 .. j; its terms are added by accumulate_link_mass_terms (a prismatic joint
// takes no rotational term). g is accumulated when both g and gravity are
// given; M when given.
inline void urdf_mass_matrix_and_gravity(const PreparedPath& path, const LinkMassModel& model,
                                         const double* q, const double* base,
                                         const double* gravity, double* M, double* g,
                                         UrdfMassWorkspace& ws) {
    const std::int64_t n = path.n_path();
    const std::int64_t a = path.n_active();
    if (M != nullptr) std::fill(M, M + a * a, 0.0);
    if (g != nullptr) std::fill(g, g + a, 0.0);
    UrdfWalkRecord record;
    record.origins = ws.origins();
    record.axes = ws.axes();
    record.joint_stride = 1;
    record.component_stride = a;
    record.frames = ws.frames();
    double E[16];
    walk_urdf_path(path, q, base, nullptr, E, record);
    std::int64_t moved = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        if (path.code(j) != kFixedJoint) ++moved;
        if (moved == 0) continue;  // no active joint moves this link yet
        accumulate_link_mass_terms(ws.frames() + 16 * j, model.center_of_mass + 3 * j,
                                   model.inertias + 9 * j, model.masses[j], moved, ws.axes(),
                                   ws.origins(), path.revolute_flags(), a, gravity, g, M, a,
                                   ws.jacobian());
    }
    if (M != nullptr) symmetrize_mass_matrix(M, a);
}

// M, g and c of every sample in the block. c is computed from central
// differences of M with step eps when `coriolis` is set (and a >= 1), else it
// is all zeros.
inline void spatial_dynamics_rows(const DynamicsBatch& b, const double* qd, double eps,
                                  bool coriolis, std::int64_t begin, std::int64_t end,
                                  double* M_out, double* g_out, double* c_out) {
    const PreparedPath& path = *b.path;
    const std::int64_t a = path.n_active();
    UrdfMassWorkspace ws(path.n_path(), a);
    const bool with_c = coriolis && a >= 1;
    CoriolisWorkspace cw(with_c ? a : 0);
    const auto mass_matrix = [&](const double* q, double* M) {
        urdf_mass_matrix_and_gravity(path, b.model, q, b.base, nullptr, M, nullptr, ws);
    };
    for (std::int64_t s = begin; s < end; ++s) {
        const double* q = b.q + s * a;
        urdf_mass_matrix_and_gravity(path, b.model, q, b.base, b.gravity, M_out + s * a * a,
                                     g_out + s * a, ws);
        double* c = c_out + s * a;
        if (with_c) {
            central_difference_coriolis(a, q, qd + s * a, eps, mass_matrix, cw, c);
        } else {
            std::fill(c, c + a, 0.0);
        }
    }
}

// Working storage of newton_euler_torques: the link frames F_1 .. F_p, the
// world axes z_i (3 per active joint), and per link the step r from the
// previous frame origin, the force F_j, the moment N_j and the two backward
// accumulators (3 values each).
class NewtonEulerWorkspace {
public:
    NewtonEulerWorkspace(std::int64_t n_path, std::int64_t n_active)
        : n_path_(n_path),
          n_active_(n_active),
          buf_(checked_total({checked_elements({n_path, 16}), checked_elements({n_active, 3}),
                              checked_elements({n_path, 15})})) {}

    double* frames() { return buf_.data(); }
    double* axes() { return buf_.data() + 16 * n_path_; }
    double* steps() { return axes() + 3 * n_active_; }
    double* forces() { return steps() + 3 * n_path_; }
    double* moments() { return forces() + 3 * n_path_; }
    double* force_acc() { return moments() + 3 * n_path_; }
    double* moment_acc() { return force_acc() + 3 * n_path_; }

private:
    std::int64_t n_path_;
    std::int64_t n_active_;
    ScratchArray<double> buf_;
};

namespace detail {

// a x b, components (a_y*b_z - a_z*b_y, a_z*b_x - a_x*b_z, a_x*b_y - a_y*b_x).
inline void cross(const double* a, const double* b, double* out) {
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// (a_x*b_x + a_y*b_y) + a_z*b_z.
inline double dot(const double* a, const double* b) {
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// A v for a 3 x 3 row-major A: component r = ((0 + A[r][0]*v_x) + A[r][1]*v_y) + A[r][2]*v_z.
inline void mat3_vector(const double* A, const double* v, double* out) {
    for (int r = 0; r < 3; ++r) {
        const double* row = A + 3 * r;
        out[r] = ((0.0 + row[0] * v[0]) + row[1] * v[1]) + row[2] * v[2];
    }
}

}  // namespace detail

// Joint efforts tau (a values) of one sample that produce the accelerations
// qdd at positions q and velocities qd, by a Newton-Euler pass in world
// coordinates with the base motionless and gravity entering as the base
// acceleration -gravity.
//   forward, link j with r = t_j - t_(j-1) (frame origins, t_(-1) the base's):
//     a_j = ((alpha x r) + a) + w x (w x r)
//     revolute:  w_j = w + z qd;  alpha_j = (w x (z qd)) + (z qdd + alpha)
//     prismatic: a_j = z qdd + ((w x z) (qd + qd) + a_j)
//     r_c = R_j com_j;  F_j = m_j (((alpha_j x r_c) + a_j) + w_j x (w_j x r_c))
//     N_j = ((A_j alpha_j) + w_j x (A_j w_j)) + r_c x F_j,  A_j = R_j I_j R_j^T
//   backward, j = p-1 .. 0: f = f_acc[j] + F_j, n = n_acc[j] + N_j;
//     tau_i = z_i . n (revolute) or z_i . f (prismatic);
//     f_acc[j-1] = f + f_acc[j-1], n_acc[j-1] = (n + r_j x f) + n_acc[j-1].
inline void newton_euler_torques(const PreparedPath& path, const LinkMassModel& model,
                                 const double* q, const double* qd, const double* qdd,
                                 const double* base, const double* gravity, double* tau,
                                 NewtonEulerWorkspace& ws) {
    using detail::cross;
    const std::int64_t n = path.n_path();
    const std::int64_t a_count = path.n_active();
    std::fill(tau, tau + a_count, 0.0);
    UrdfWalkRecord record;
    record.axes = ws.axes();
    record.frames = ws.frames();
    double E[16];
    walk_urdf_path(path, q, base, nullptr, E, record);
    const double* frames = ws.frames();
    const double* axes = ws.axes();
    double* steps = ws.steps();
    double* forces = ws.forces();
    double* moments = ws.moments();

    double w[3] = {0.0, 0.0, 0.0};
    double al[3] = {0.0, 0.0, 0.0};
    double acc[3] = {-gravity[0], -gravity[1], -gravity[2]};
    const double* prev = base;
    std::int64_t i = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double* F = frames + 16 * j;
        double* r = steps + 3 * j;
        r[0] = F[3] - prev[3];
        r[1] = F[7] - prev[7];
        r[2] = F[11] - prev[11];
        prev = F;
        double t1[3], t2[3], t3[3];
        cross(al, r, t1);
        cross(w, r, t2);
        cross(w, t2, t3);
        double aj[3];
        for (int c = 0; c < 3; ++c) aj[c] = (t1[c] + acc[c]) + t3[c];
        const std::uint8_t code = path.code(j);
        if (code == kRevoluteJoint) {
            const double* z = axes + 3 * i;
            const double zq[3] = {z[0] * qd[i], z[1] * qd[i], z[2] * qd[i]};
            double wzq[3];
            cross(w, zq, wzq);
            for (int c = 0; c < 3; ++c) {
                al[c] = wzq[c] + (z[c] * qdd[i] + al[c]);
                w[c] = w[c] + zq[c];
            }
            ++i;
        } else if (code == kPrismaticJoint) {
            const double* z = axes + 3 * i;
            const double two_qd = qd[i] + qd[i];
            double wz[3];
            cross(w, z, wz);
            for (int c = 0; c < 3; ++c) aj[c] = z[c] * qdd[i] + (wz[c] * two_qd + aj[c]);
            ++i;
        }
        const double* com = model.center_of_mass + 3 * j;
        double rc[3];
        for (int c = 0; c < 3; ++c) {
            const double* R = F + 4 * c;
            rc[c] = (R[0] * com[0] + R[1] * com[1]) + R[2] * com[2];
        }
        const double m = model.masses[j];
        cross(al, rc, t1);
        cross(w, rc, t2);
        cross(w, t2, t3);
        double* Fj = forces + 3 * j;
        for (int c = 0; c < 3; ++c) Fj[c] = m * (((t1[c] + aj[c]) + t3[c]));
        double A[9];
        world_inertia(F, model.inertias + 9 * j, A);
        double Aal[3], Aw[3], wAw[3], rcF[3];
        detail::mat3_vector(A, al, Aal);
        detail::mat3_vector(A, w, Aw);
        cross(w, Aw, wAw);
        cross(rc, Fj, rcF);
        double* Nj = moments + 3 * j;
        for (int c = 0; c < 3; ++c) Nj[c] = (Aal[c] + wAw[c]) + rcF[c];
        for (int c = 0; c < 3; ++c) acc[c] = aj[c];
    }

    double* f_acc = ws.force_acc();
    double* n_acc = ws.moment_acc();
    std::fill(f_acc, f_acc + 3 * n, 0.0);
    std::fill(n_acc, n_acc + 3 * n, 0.0);
    i = a_count;
    for (std::int64_t j = n - 1; j >= 0; --j) {
        double f[3], nm[3];
        for (int c = 0; c < 3; ++c) {
            f[c] = f_acc[3 * j + c] + forces[3 * j + c];
            nm[c] = n_acc[3 * j + c] + moments[3 * j + c];
        }
        const std::uint8_t code = path.code(j);
        if (code != kFixedJoint) {
            --i;
            const double* z = axes + 3 * i;
            tau[i] = code == kRevoluteJoint ? detail::dot(z, nm) : detail::dot(z, f);
        }
        if (j > 0) {
            double df[3];
            cross(steps + 3 * j, f, df);
            for (int c = 0; c < 3; ++c) {
                f_acc[3 * (j - 1) + c] = f[c] + f_acc[3 * (j - 1) + c];
                n_acc[3 * (j - 1) + c] = (nm[c] + df[c]) + n_acc[3 * (j - 1) + c];
            }
        }
    }
}

// tau of every sample in the block.
inline void inverse_dynamics_rows(const DynamicsBatch& b, const double* qd, const double* qdd,
                                  std::int64_t begin, std::int64_t end, double* tau_out) {
    const PreparedPath& path = *b.path;
    const std::int64_t a = path.n_active();
    NewtonEulerWorkspace ws(path.n_path(), a);
    for (std::int64_t s = begin; s < end; ++s) {
        newton_euler_torques(path, b.model, b.q + s * a, qd + s * a, qdd + s * a, b.base,
                             b.gravity, tau_out + s * a, ws);
    }
}

}  // namespace zx::link_tree
