// Joint-space rigid-body dynamics of a serial chain from its LinkMassModel: the
// mass matrix M, the generalized gravity vector G and the Coriolis and
// centrifugal vector from central differences of M. Pure C++, no Python.
//
// The per-link accumulation (accumulate_link_mass_terms), the symmetrisation
// and the central-difference Coriolis vector only need the link frames and the
// joint axes and origins, so chains described another way reuse them; the DH
// walk that feeds them is dh_mass_matrix_and_gravity.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/dh.hpp"
#include "common/scratch.hpp"
#include "common/transform4.hpp"

namespace zx {

// LinkMassModel: one rigid link per joint. Link l is the body joint l moves;
// its link frame is the frame after joint l.
struct LinkMassModel {
    const double* masses = nullptr;          // (n) m_l
    const double* center_of_mass = nullptr;  // (n, 3) com_l in link-frame coordinates
    const double* inertias = nullptr;        // (n, 3, 3) I_l about the centre of mass, link axes
};

// World-frame inertia W = R I R^T of a link whose world frame (16 values) has
// the rotation block R, I (3 x 3, row-major) being given in the link's axes:
// W[u][w] = running sum from 0 of (I[e][f]*R[u][e])*R[w][f], (e, f) row by row.
inline void world_inertia(const double* frame, const double* inertia, double* W) {
    for (int u = 0; u < 3; ++u) {
        for (int w = 0; w < 3; ++w) {
            double s = 0.0;
            for (int e = 0; e < 3; ++e) {
                for (int f = 0; f < 3; ++f) {
                    s = s + (inertia[3 * e + f] * frame[4 * u + e]) * frame[4 * w + f];
                }
            }
            W[3 * u + w] = s;
        }
    }
}

// Adds the terms of one link to M and G. `frame` is the link's world frame
// (16 values). Joints 0 .. moved-1 move the link; joint j has the world axis
// (axes[j], axes[stride + j], axes[2 * stride + j]), the origin laid out the same
// way in `origins`, and revolute[j] != 0 for a revolute joint (0: prismatic).
// `gravity` and G are used only when both are given; M (row stride ldm) only
// when given. `jacobian` is scratch of 3 * stride values in the same layout.
//   x = frame * [com, 1], each component ((R[i][0]*cx + t[i]) + R[i][1]*cy) + R[i][2]*cz;
//   Jv_j = z_j x (x - p_j) (revolute) or z_j (prismatic);
//   G[j] -= ((Jv_j . g) summed x, y, z) * m;
//   W = R I R^T, W[u][w] = running sum from 0 of (I[e][f]*R[u][e])*R[w][f], (e, f) row by row;
//   M[h][k] = ((lin * m) + rot) + M[h][k], lin = (Jv_h.x*Jv_k.x + Jv_h.y*Jv_k.y) + Jv_h.z*Jv_k.z,
//   rot = running sum from 0 of (W[u][w]*z_h[u])*z_k[w], (u, w) row by row, when both
//   joints are revolute, else 0.
// Joints are laid out component by component so that the loops over joints
// (independent outputs) vectorise; every sum keeps its own order.
inline void accumulate_link_mass_terms(const double* frame, const double* com,
                                       const double* inertia, double mass, std::int64_t moved,
                                       const double* axes, const double* origins,
                                       const std::uint8_t* revolute, std::int64_t stride,
                                       const double* gravity, double* G, double* M,
                                       std::int64_t ldm, double* jacobian) {
    double x[3];
    for (int i = 0; i < 3; ++i) {
        const double* r = frame + 4 * i;
        x[i] = ((r[0] * com[0] + r[3]) + r[1] * com[1]) + r[2] * com[2];
    }
    const double* z0 = axes;
    const double* z1 = axes + stride;
    const double* z2 = axes + 2 * stride;
    const double* p0 = origins;
    const double* p1 = origins + stride;
    const double* p2 = origins + 2 * stride;
    double* J0 = jacobian;
    double* J1 = jacobian + stride;
    double* J2 = jacobian + 2 * stride;
    for (std::int64_t j = 0; j < moved; ++j) {
        const double rx = x[0] - p0[j];
        const double ry = x[1] - p1[j];
        const double rz = x[2] - p2[j];
        const double cx = z1[j] * rz - z2[j] * ry;
        const double cy = z2[j] * rx - z0[j] * rz;
        const double cz = z0[j] * ry - z1[j] * rx;
        const bool rev = revolute[j] != 0;
        J0[j] = rev ? cx : z0[j];
        J1[j] = rev ? cy : z1[j];
        J2[j] = rev ? cz : z2[j];
    }
    if (gravity != nullptr && G != nullptr) {
        const double gx = gravity[0], gy = gravity[1], gz = gravity[2];
        for (std::int64_t j = 0; j < moved; ++j) {
            G[j] = G[j] - ((J0[j] * gx + J1[j] * gy) + J2[j] * gz) * mass;
        }
    }
    if (M == nullptr) return;
    double W[9];
    world_inertia(frame, inertia, W);
    for (std::int64_t h = 0; h < moved; ++h) {
        const double vx = J0[h], vy = J1[h], vz = J2[h];
        double* row = M + h * ldm;
        if (revolute[h] != 0) {
            // (W[u][w] * z_h[u]) does not depend on k: formed once per h.
            double Wz[9];
            const double zh[3] = {z0[h], z1[h], z2[h]};
            for (int u = 0; u < 3; ++u) {
                for (int w = 0; w < 3; ++w) Wz[3 * u + w] = W[3 * u + w] * zh[u];
            }
            for (std::int64_t k = 0; k < moved; ++k) {
                const double lin = (vx * J0[k] + vy * J1[k]) + vz * J2[k];
                double rot = 0.0;
                rot = rot + Wz[0] * z0[k];
                rot = rot + Wz[1] * z1[k];
                rot = rot + Wz[2] * z2[k];
                rot = rot + Wz[3] * z0[k];
                rot = rot + Wz[4] * z1[k];
                rot = rot + Wz[5] * z2[k];
                rot = rot + Wz[6] * z0[k];
                rot = rot + Wz[7] * z1[k];
                rot = rot + Wz[8] * z2[k];
                rot = revolute[k] != 0 ? rot : 0.0;
                row[k] = ((lin * mass) + rot) + row[k];
            }
        } else {
            for (std::int64_t k = 0; k < moved; ++k) {
                const double lin = (vx * J0[k] + vy * J1[k]) + vz * J2[k];
                row[k] = ((lin * mass) + 0.0) + row[k];
            }
        }
    }
}

// Row by row over the upper triangle: both M[r][s] and M[s][r] become
// (M[r][s] + M[s][r]) * 0.5; the diagonal stays as accumulated.
inline void symmetrize_mass_matrix(double* M, std::int64_t n) {
    for (std::int64_t r = 0; r + 1 < n; ++r) {
        for (std::int64_t s = r + 1; s < n; ++s) {
            const double v = (M[r * n + s] + M[s * n + r]) * 0.5;
            M[r * n + s] = v;
            M[s * n + r] = v;
        }
    }
}

// Working storage of dh_mass_matrix_and_gravity for chains of n joints: the
// link frames F_1 .. F_n, the axes and origins of F_0 .. F_{n-1} and one link's
// Jacobian columns (each 3 x n, component by component). One per thread;
// reused across samples.
class DhMassWorkspace {
public:
    explicit DhMassWorkspace(std::int64_t n)
        : n_(n), buf_(checked_total({checked_elements({n, 16}), checked_elements({n, 3}),
                                     checked_elements({n, 3}), checked_elements({n, 3})})) {}

    std::int64_t size() const { return n_; }
    double* frames() { return buf_.data(); }
    double* axes() { return buf_.data() + 16 * n_; }
    double* origins() { return buf_.data() + 19 * n_; }
    double* jacobian() { return buf_.data() + 22 * n_; }

private:
    std::int64_t n_;
    ScratchArray<double> buf_;
};

// M (n x n, symmetrised) and/or G (n) of one configuration q of a DH chain with
// the given base (16 values). M is computed when given; G is accumulated when
// both G and gravity (3 values) are given, and left all zero when G is given
// without gravity. There is no tool in the dynamics.
inline void dh_mass_matrix_and_gravity(const DhChain& chain, const LinkMassModel& model,
                                       const double* q, const double* base, const double* gravity,
                                       double* M, double* G, DhMassWorkspace& ws) {
    const std::int64_t n = chain.size();
    if (M != nullptr) std::fill(M, M + n * n, 0.0);
    if (G != nullptr) std::fill(G, G + n, 0.0);
    double* frames = ws.frames();
    double* z = ws.axes();
    double* p = ws.origins();
    double T[16];
    double A[16];
    std::copy(base, base + 16, T);
    for (std::int64_t l = 0; l < n; ++l) {
        for (int c = 0; c < 3; ++c) {
            z[c * n + l] = T[4 * c + 2];
            p[c * n + l] = T[4 * c + 3];
        }
        chain.joint_transform(l, q[l], A);
        mat4_multiply(T, A, T);
        std::copy(T, T + 16, frames + 16 * l);
    }
    for (std::int64_t l = 0; l < n; ++l) {
        accumulate_link_mass_terms(frames + 16 * l, model.center_of_mass + 3 * l,
                                   model.inertias + 9 * l, model.masses[l], l + 1, z, p,
                                   chain.revolute_flags(), n, gravity, G, M, n, ws.jacobian());
    }
    if (M != nullptr) symmetrize_mass_matrix(M, n);
}

// Working storage of central_difference_coriolis for n joints: the two
// perturbed joint vectors, the two perturbed mass matrices and the n^3
// derivative table dM. Sizes are checked (std::bad_alloc when they cannot be
// addressed) before anything is allocated.
class CoriolisWorkspace {
public:
    explicit CoriolisWorkspace(std::int64_t n)
        : n_(n),
          buf_(checked_total({checked_elements({n, n, n}), checked_elements({n, n}),
                              checked_elements({n, n}), checked_elements({n}),
                              checked_elements({n})})) {}

    double* dM() { return buf_.data(); }
    double* M_plus() { return buf_.data() + n_ * n_ * n_; }
    double* M_minus() { return M_plus() + n_ * n_; }
    double* q_plus() { return M_minus() + n_ * n_; }
    double* q_minus() { return q_plus() + n_; }

private:
    std::int64_t n_;
    ScratchArray<double> buf_;
};

// Coriolis and centrifugal vector c (n) at joint values q and velocities qd,
// from central differences of the mass matrix with step eps. mass_matrix(q, M)
// must write the symmetrised n x n mass matrix at q.
//   dM_i[r][s] = (M(q + eps e_i)[r][s] - M(q - eps e_i)[r][s]) / (eps + eps);
//   c[j] = running sum from 0, over k (outer) and t (inner), of
//          ((((dM_t[j][k] + dM_k[j][t]) - dM_j[k][t]) * 0.5) * qd[k]) * qd[t].
template <class MassMatrix>
inline void central_difference_coriolis(std::int64_t n, const double* q, const double* qd,
                                        double eps, MassMatrix&& mass_matrix,
                                        CoriolisWorkspace& ws, double* c) {
    const std::int64_t nn = n * n;
    double* dM = ws.dM();
    double* Mp = ws.M_plus();
    double* Mm = ws.M_minus();
    double* qp = ws.q_plus();
    double* qm = ws.q_minus();
    const double two_eps = eps + eps;
    for (std::int64_t i = 0; i < n; ++i) {
        std::copy(q, q + n, qp);
        std::copy(q, q + n, qm);
        qp[i] = q[i] + eps;
        qm[i] = q[i] - eps;
        mass_matrix(static_cast<const double*>(qp), Mp);
        mass_matrix(static_cast<const double*>(qm), Mm);
        double* dMi = dM + i * nn;
        for (std::int64_t e = 0; e < nn; ++e) dMi[e] = (Mp[e] - Mm[e]) / two_eps;
    }
    for (std::int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (std::int64_t k = 0; k < n; ++k) {
            const double* dMk_j = dM + k * nn + j * n;  // dM_k[j][.]
            const double* dMj_k = dM + j * nn + k * n;  // dM_j[k][.]
            for (std::int64_t t = 0; t < n; ++t) {
                const double dMt_jk = dM[t * nn + j * n + k];
                s = s + ((((dMt_jk + dMk_j[t]) - dMj_k[t]) * 0.5) * qd[k]) * qd[t];
            }
        }
        c[j] = s;
    }
}

}  // namespace zx
