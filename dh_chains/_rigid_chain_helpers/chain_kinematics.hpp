// DH chain walks of _rigid_chain_helpers: end transform, every intermediate
// frame, and the geometric Jacobian of single configurations and batches.
// Pure C++, no Python: the binding hands over validated strided views and
// freshly allocated, C-contiguous result storage.
//
// The link transform, the Jacobian columns and the element order of every
// 4x4 product are the shared DH conventions of common/dh.hpp. What differs
// from walk_dh_chain is the joint value: here the caller's value is added to
// the DH constant first and the offset after it, (theta + q) + offset, so the
// walk below supplies its own per-joint values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/dh.hpp"
#include "common/transform4.hpp"
#include "common/typed/strided.hpp"

namespace zx::rigid {

using Vector = typed::Strided<double, 1>;
using Matrix = typed::Strided<double, 2>;

// out = lhs * rhs (4x4, row-major), out[i][j] = ((lhs[i][0]*rhs[0][j] +
// lhs[i][1]*rhs[1][j]) + lhs[i][2]*rhs[2][j]) + lhs[i][3]*rhs[3][j]. The four
// columns of an output row are independent, so they are computed two at a
// time (each lane keeps that order of operations). out must not share
// storage with lhs or rhs; the walks always pass a separate work matrix.
inline void _matmul4(const double* __restrict lhs, const double* __restrict rhs,
                     double* __restrict out) {
    using Pair = double __attribute__((vector_size(16)));
    Pair r[8];
    std::memcpy(r, rhs, sizeof r);  // r[2k], r[2k + 1]: columns 0-1 and 2-3 of row k
    for (int i = 0; i < 4; ++i) {
        const double l0 = lhs[4 * i], l1 = lhs[4 * i + 1], l2 = lhs[4 * i + 2], l3 = lhs[4 * i + 3];
        const Pair lo = ((l0 * r[0] + l1 * r[2]) + l2 * r[4]) + l3 * r[6];
        const Pair hi = ((l0 * r[1] + l1 * r[3]) + l2 * r[5]) + l3 * r[7];
        std::memcpy(out + 4 * i, &lo, sizeof lo);
        std::memcpy(out + 4 * i + 2, &hi, sizeof hi);
    }
}

// A 4x4 transform read through its strides into 16 row-major values.
inline void load_transform(const Matrix& M, double* out) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) out[4 * i + j] = M.get(i, j);
    }
}

// One DH table gathered from the caller's strided arrays into contiguous
// storage, with the cosine and sine of every twist taken once (the values each
// joint step would compute).
class LinkTable {
public:
    LinkTable(const Vector& a, const Vector& alpha, const Vector& d, const Vector& theta,
              const typed::Strided<std::int8_t, 1>& joint_type, const Vector& offset)
        : n_(a.shape[0]), links_(static_cast<std::size_t>(n_)) {
        for (std::int64_t j = 0; j < n_; ++j) {
            Link& l = links_[static_cast<std::size_t>(j)];
            const double al = alpha.get(j);
            l.a = a.get(j);
            l.ca = std::cos(al);
            l.sa = std::sin(al);
            l.d = d.get(j);
            l.theta = theta.get(j);
            l.offset = offset.get(j);
            l.revolute = !dh_is_prismatic(joint_type.get(j));
        }
    }

    std::int64_t size() const { return n_; }
    bool revolute(std::int64_t j) const { return links_[static_cast<std::size_t>(j)].revolute; }

    // Link transform of joint j at joint value q: theta' = (theta + q) + offset
    // for a revolute joint, d' = (d + q) + offset for a prismatic one.
    void joint_transform(std::int64_t j, double q, double* A) const {
        const Link& l = links_[static_cast<std::size_t>(j)];
        double theta_p = l.theta;
        double d_p = l.d;
        if (l.revolute) {
            theta_p = (theta_p + q) + l.offset;
        } else {
            d_p = (d_p + q) + l.offset;
        }
        dh_link_transform(theta_p, d_p, l.a, l.ca, l.sa, A);
    }

private:
    struct Link {
        double a, ca, sa, d, theta, offset;
        bool revolute;
    };
    std::int64_t n_;
    std::vector<Link> links_;
};

// What a walk records besides the end transform (null: not requested).
//   frames:  F_1 .. F_n and, with a tool, F_n * tool, 16 values each (the
//            caller writes F_0 itself);
//   origins, z_axes: F_0 .. F_{n-1}, 3 values each.
struct WalkRecord {
    double* frames = nullptr;
    double* origins = nullptr;
    double* z_axes = nullptr;
};

// One configuration: joint value j is q(j). Writes E (16 values). Two work
// matrices exchange roles after every product, so no product is taken in place.
template <class JointValue>
inline void walk_chain(const LinkTable& chain, JointValue q, const double* base, const double* tool,
                       double* end, const WalkRecord& record = {}) {
    const std::int64_t n = chain.size();
    double buf0[16], buf1[16], A[16];
    double* T = buf0;
    double* T_new = buf1;
    std::memcpy(T, base, sizeof buf0);
    for (std::int64_t j = 0; j < n; ++j) {
        if (record.origins != nullptr) {
            mat4_origin(T, record.origins + 3 * j);
            mat4_z_axis(T, record.z_axes + 3 * j);
        }
        chain.joint_transform(j, q(j), A);
        _matmul4(T, A, T_new);
        std::swap(T, T_new);
        if (record.frames != nullptr) std::memcpy(record.frames + 16 * j, T, sizeof buf0);
    }
    if (tool != nullptr) {
        _matmul4(T, tool, T_new);
        std::swap(T, T_new);
        if (record.frames != nullptr) std::memcpy(record.frames + 16 * n, T, sizeof buf0);
    }
    std::memcpy(end, T, sizeof buf0);
}

// The (6, n) GeometricJacobian (row-major, n columns) from the recorded
// origins and z axes of F_0 .. F_{n-1} and the end transform.
inline void jacobian_columns(const LinkTable& chain, const double* origins, const double* z_axes,
                             const double* end, double* J) {
    const std::int64_t n = chain.size();
    double pe[3];
    mat4_origin(end, pe);
    for (std::int64_t j = 0; j < n; ++j) {
        geometric_jacobian_column(chain.revolute(j), z_axes + 3 * j, origins + 3 * j, pe, J, j, n);
    }
}

// End transforms of every row of the batch q (n_samples, n): 16 values per
// sample into out.
inline void forward_kinematics_batch(const LinkTable& chain, const Matrix& q, const double* base,
                                     const double* tool, double* out) {
    const std::int64_t n_samples = q.shape[0];
    for (std::int64_t s = 0; s < n_samples; ++s) {
        walk_chain(chain, [&](std::int64_t j) { return q.get(s, j); }, base, tool, out + 16 * s);
    }
}

// GeometricJacobian of every row of the batch q: 6 * n values per sample.
inline void geometric_jacobian_batch(const LinkTable& chain, const Matrix& q, const double* base,
                                     const double* tool, double* out) {
    const std::int64_t n = chain.size();
    const std::int64_t n_samples = q.shape[0];
    std::vector<double> origins(static_cast<std::size_t>(3 * n)), z_axes(origins.size());
    WalkRecord record;
    record.origins = origins.data();
    record.z_axes = z_axes.data();
    double E[16];
    for (std::int64_t s = 0; s < n_samples; ++s) {
        walk_chain(chain, [&](std::int64_t j) { return q.get(s, j); }, base, tool, E, record);
        jacobian_columns(chain, origins.data(), z_axes.data(), E, out + 6 * n * s);
    }
}

}  // namespace zx::rigid
