// Serial chains in standard (distal) Denavit-Hartenberg form: the parameter
// table, the joint-value rule, the link transform, the per-sample chain walk and
// the geometric Jacobian columns. Pure C++, no Python; the binding-level
// validation of the same arrays lives in common/checks.hpp.
//
// Everything is expressed in the world frame, the frame in which `base` is
// given. Chain frames: F_0 = base, F_{j+1} = F_j * A_j; F_j is the frame in
// front of joint j (its z axis is the joint axis), F_n the flange, and the end
// frame E = F_n * tool (or F_n without a tool).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/transform4.hpp"

namespace zx {

// DhJointType codes: 0 is prismatic (the joint value is added to d); every
// other code (1, -1, 2, 127, ...) is revolute (the joint value is added to theta).
inline bool dh_is_prismatic(std::int8_t code) { return code == 0; }

// DhParameters: six parallel arrays of n entries (the caller's converted data).
struct DhParameters {
    const double* a = nullptr;       // link length along the new x axis
    const double* alpha = nullptr;   // link twist about the new x axis
    const double* d = nullptr;       // link offset along the previous z axis
    const double* theta = nullptr;   // joint angle constant about the previous z axis
    const std::int8_t* joint_type = nullptr;
    const double* offset = nullptr;  // constant added to the joint value
    std::int64_t n = 0;
};

// A_j = Rz(theta') * Tz(d') * Tx(a) * Rx(alpha) from theta', d', a and the
// cosine and sine of alpha; every product a single rounded multiplication.
inline void dh_link_transform(double theta_p, double d_p, double a, double ca, double sa,
                              double* A) {
    const double ct = std::cos(theta_p);
    const double st = std::sin(theta_p);
    A[0] = ct;
    A[1] = -(st * ca);
    A[2] = st * sa;
    A[3] = a * ct;
    A[4] = st;
    A[5] = ct * ca;
    A[6] = -(ct * sa);
    A[7] = a * st;
    A[8] = 0.0;
    A[9] = sa;
    A[10] = ca;
    A[11] = d_p;
    A[12] = 0.0;
    A[13] = 0.0;
    A[14] = 0.0;
    A[15] = 1.0;
}

// A DH table ready for walking: the cosine and sine of every alpha are taken
// once (the same values each sample would compute), the rest is read from the
// caller's arrays. Construct on the calling thread; share read-only.
class DhChain {
public:
    explicit DhChain(const DhParameters& p)
        : p_(p), trig_(static_cast<std::size_t>(2 * p.n)), revolute_(static_cast<std::size_t>(p.n)) {
        for (std::int64_t j = 0; j < p.n; ++j) {
            trig_[static_cast<std::size_t>(2 * j)] = std::cos(p.alpha[j]);
            trig_[static_cast<std::size_t>(2 * j + 1)] = std::sin(p.alpha[j]);
            revolute_[static_cast<std::size_t>(j)] = dh_is_prismatic(p.joint_type[j]) ? 0 : 1;
        }
    }

    std::int64_t size() const { return p_.n; }
    const DhParameters& params() const { return p_; }
    bool prismatic(std::int64_t j) const { return dh_is_prismatic(p_.joint_type[j]); }
    // 1 for a revolute joint, 0 for a prismatic one, per joint.
    const std::uint8_t* revolute_flags() const { return revolute_.data(); }

    // Link transform of joint j at joint value q: qv = offset + q (one rounded
    // addition), then theta' = theta + qv for a revolute joint, d' = d + qv for
    // a prismatic one.
    void joint_transform(std::int64_t j, double q, double* A) const {
        const double qv = p_.offset[j] + q;
        double theta_p = p_.theta[j];
        double d_p = p_.d[j];
        if (prismatic(j)) {
            d_p = d_p + qv;
        } else {
            theta_p = theta_p + qv;
        }
        const std::size_t t = static_cast<std::size_t>(2 * j);
        dh_link_transform(theta_p, d_p, p_.a[j], trig_[t], trig_[t + 1], A);
    }

private:
    DhParameters p_;
    std::vector<double> trig_;  // cos alpha_j, sin alpha_j interleaved
    std::vector<std::uint8_t> revolute_;
};

// What walk_dh_chain records besides the end transform; a null pointer means
// "not requested". origins and z_axes (n x 3 each, requested together) receive
// F_0 .. F_{n-1}; points (n + 1 rows, n + 2 with a tool, of 3 values) receive
// the chain points of one sample.
struct DhWalkRecord {
    double* origins = nullptr;
    double* z_axes = nullptr;
    double* points = nullptr;
};

// One configuration q (n values) of the chain: writes the end transform E
// (16 values) and whatever `record` asks for. `tool` may be null (no tool).
// Allocates nothing; base and tool are never written.
inline void walk_dh_chain(const DhChain& chain, const double* q, const double* base,
                          const double* tool, double* end, const DhWalkRecord& record = {}) {
    const std::int64_t n = chain.size();
    double T[16];
    double A[16];
    std::copy(base, base + 16, T);
    for (std::int64_t j = 0; j < n; ++j) {
        if (record.origins != nullptr) {
            mat4_origin(T, record.origins + 3 * j);
            mat4_z_axis(T, record.z_axes + 3 * j);
        }
        if (record.points != nullptr) mat4_origin(T, record.points + 3 * j);
        chain.joint_transform(j, q[j], A);
        mat4_multiply(T, A, T);
    }
    if (record.points != nullptr) mat4_origin(T, record.points + 3 * n);
    if (tool != nullptr) {
        mat4_multiply(T, tool, T);
        if (record.points != nullptr) mat4_origin(T, record.points + 3 * (n + 1));
    }
    std::copy(T, T + 16, end);
}

// Number of ChainPolyline points of a chain of n joints: the origins of
// F_0 .. F_n, plus the end origin when a tool is given.
inline std::int64_t chain_polyline_points(std::int64_t n, bool has_tool) {
    return n + 1 + (has_tool ? 1 : 0);
}

// Column j of a GeometricJacobian (6 rows of `cols` values, row-major) from the
// joint's axis z and origin p and the end point pe. Revolute: [z x (pe - p); z];
// prismatic: [z; 0], the zeros written explicitly.
inline void geometric_jacobian_column(bool revolute, const double* z, const double* p,
                                      const double* pe, double* J, std::int64_t j,
                                      std::int64_t cols) {
    if (revolute) {
        const double dx = pe[0] - p[0];
        const double dy = pe[1] - p[1];
        const double dz = pe[2] - p[2];
        J[0 * cols + j] = z[1] * dz - z[2] * dy;
        J[1 * cols + j] = z[2] * dx - z[0] * dz;
        J[2 * cols + j] = z[0] * dy - z[1] * dx;
        J[3 * cols + j] = z[0];
        J[4 * cols + j] = z[1];
        J[5 * cols + j] = z[2];
    } else {
        J[0 * cols + j] = z[0];
        J[1 * cols + j] = z[1];
        J[2 * cols + j] = z[2];
        J[3 * cols + j] = 0.0;
        J[4 * cols + j] = 0.0;
        J[5 * cols + j] = 0.0;
    }
}

// The (6, n) GeometricJacobian of one configuration from the origins and z axes
// that walk_dh_chain recorded and its end transform.
inline void dh_geometric_jacobian(const DhChain& chain, const double* origins,
                                  const double* z_axes, const double* end, double* J) {
    const std::int64_t n = chain.size();
    double pe[3];
    mat4_origin(end, pe);
    for (std::int64_t j = 0; j < n; ++j) {
        geometric_jacobian_column(!chain.prismatic(j), z_axes + 3 * j, origins + 3 * j, pe, J, j, n);
    }
}

}  // namespace zx
