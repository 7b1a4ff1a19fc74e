// URDF joint paths: the serial path of joints from a base link to an end link,
// each joint given by its origin transform (translation and roll-pitch-yaw), its
// axis and its type, and the per-sample transform walk that every function of
// _link_tree_algebra runs. Pure C++, no Python.
//
// Joint j carries link j, whose frame is the frame after joint j. Frames:
// F_0 = base, F_(j+1) = F_j * O_j * M_j (O_j the origin transform, M_j the
// joint's motion), and with a tool one more frame F_(p+1) = F_p * tool.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/rotation.hpp"
#include "common/scratch.hpp"
#include "common/transform4.hpp"

namespace zx::link_tree {

// UrdfJointType codes. The revolute and prismatic joints are the active ones.
inline constexpr std::uint8_t kFixedJoint = 0;
inline constexpr std::uint8_t kRevoluteJoint = 1;
inline constexpr std::uint8_t kPrismaticJoint = 2;

// A validated path: three (n_path, 3) float64 arrays and the joint codes, each
// 0, 1 or 2. The codes are the call's own copy, never the caller's memory, so
// the branch each joint takes cannot change while the samples are computed.
struct UrdfPath {
    const double* origin_xyz = nullptr;
    const double* origin_rpy = nullptr;
    const double* axis = nullptr;
    const std::uint8_t* codes = nullptr;
    std::int64_t n_path = 0;
    std::int64_t n_active = 0;
};

// What a sample's walk needs of the path, computed once per call: the origin
// transforms O_j (the same values every sample would build), the unit axis
// u = axis / |axis| of each active joint, the motion axis k = u / |u| and
// whether the joint is revolute. Read-only while the samples run.
class PreparedPath {
public:
    explicit PreparedPath(const UrdfPath& path)
        : n_path_(path.n_path),
          n_active_(path.n_active),
          codes_(path.codes),
          values_(checked_total(
              {checked_elements({path.n_path, 16}), checked_elements({path.n_active, 6})})),
          revolute_(checked_elements({path.n_active}, sizeof(std::uint8_t))) {
        for (std::int64_t j = 0; j < n_path_; ++j) {
            const double* rpy = path.origin_rpy + 3 * j;
            const double* xyz = path.origin_xyz + 3 * j;
            double* O = values_.data() + 16 * j;
            rpy_to_rotation(rpy[0], rpy[1], rpy[2], O, 4);
            O[3] = xyz[0];
            O[7] = xyz[1];
            O[11] = xyz[2];
            O[12] = 0.0;
            O[13] = 0.0;
            O[14] = 0.0;
            O[15] = 1.0;
        }
        std::int64_t i = 0;
        for (std::int64_t j = 0; j < n_path_; ++j) {
            if (codes_[j] == kFixedJoint) continue;
            const double* a = path.axis + 3 * j;
            const double norm = std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
            double* u = values_.data() + 16 * n_path_ + 6 * i;
            double* k = u + 3;
            u[0] = a[0] / norm;
            u[1] = a[1] / norm;
            u[2] = a[2] / norm;
            const double unorm = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
            k[0] = u[0] / unorm;
            k[1] = u[1] / unorm;
            k[2] = u[2] / unorm;
            revolute_.data()[i] = codes_[j] == kRevoluteJoint ? 1 : 0;
            ++i;
        }
    }

    std::int64_t n_path() const { return n_path_; }
    std::int64_t n_active() const { return n_active_; }
    std::uint8_t code(std::int64_t j) const { return codes_[j]; }
    const double* origin_transform(std::int64_t j) const { return values_.data() + 16 * j; }
    // u and k of active joint i, 3 values each.
    const double* unit_axis(std::int64_t i) const { return values_.data() + 16 * n_path_ + 6 * i; }
    const double* motion_axis(std::int64_t i) const { return unit_axis(i) + 3; }
    // 1 for a revolute active joint, 0 for a prismatic one, per active joint.
    const std::uint8_t* revolute_flags() const { return revolute_.data(); }

private:
    std::int64_t n_path_;
    std::int64_t n_active_;
    const std::uint8_t* codes_;
    ScratchArray<double> values_;
    ScratchArray<std::uint8_t> revolute_;
};

// The motion M of an active joint at position qi about / along the unit axis k:
// revolute, Rodrigues' rotation with c = cos qi, s = sin qi, w = 1 - c and zero
// translation; prismatic, the identity rotation and the translation qi * k.
inline void joint_motion(bool revolute, const double* k, double qi, double* M) {
    mat4_set_identity(M);
    const double kx = k[0], ky = k[1], kz = k[2];
    if (revolute) {
        const double c = std::cos(qi);
        const double s = std::sin(qi);
        const double w = 1.0 - c;
        M[0] = kx * kx * w + c;
        M[1] = kx * ky * w - s * kz;
        M[2] = s * ky + kz * kx * w;
        M[4] = s * kz + ky * kx * w;
        M[5] = ky * ky * w + c;
        M[6] = kz * ky * w - s * kx;
        M[8] = kz * kx * w - s * ky;
        M[9] = s * kx + kz * ky * w;
        M[10] = kz * kz * w + c;
    } else {
        M[3] = qi * kx;
        M[7] = qi * ky;
        M[11] = qi * kz;
    }
}

// What walk_urdf_path records besides the end transform; a null pointer means
// "not requested".
//  - origins / axes: o_i (the translation of P = T * O_j, before the joint's
//    motion) and z_i = R(P) * u of each active joint i, component c of joint i
//    at [i * joint_stride + c * component_stride];
//  - frames: F_1 .. F_p, 16 values each;
//  - points: the origins of F_0 .. F_p and, with a tool, of F_(p+1), 3 values each.
struct UrdfWalkRecord {
    double* origins = nullptr;
    double* axes = nullptr;
    std::int64_t joint_stride = 3;
    std::int64_t component_stride = 1;
    double* frames = nullptr;
    double* points = nullptr;
};

// One configuration q (n_active values) of the path from `base` (16 values);
// `tool` may be null (no tool). Writes the end transform E (16 values) and
// whatever `record` asks for. Every product is a full 4x4 product in the order
// of mat4_multiply (a fixed joint multiplies by the identity), so a non-rigid
// base or tool propagates unchanged. Allocates nothing.
inline void walk_urdf_path(const PreparedPath& path, const double* q, const double* base,
                           const double* tool, double* end, const UrdfWalkRecord& record = {}) {
    const std::int64_t n = path.n_path();
    double T[16], P[16], M[16];
    std::copy(base, base + 16, T);
    if (record.points != nullptr) mat4_origin(T, record.points);
    std::int64_t i = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        mat4_multiply(T, path.origin_transform(j), P);
        const std::uint8_t code = path.code(j);
        if (code == kFixedJoint) {
            mat4_set_identity(M);
        } else {
            if (record.origins != nullptr) {
                double* o = record.origins + i * record.joint_stride;
                o[0] = P[3];
                o[record.component_stride] = P[7];
                o[2 * record.component_stride] = P[11];
            }
            if (record.axes != nullptr) {
                const double* u = path.unit_axis(i);
                double* z = record.axes + i * record.joint_stride;
                for (int r = 0; r < 3; ++r) {
                    const double* R = P + 4 * r;
                    z[r * record.component_stride] = (R[0] * u[0] + R[1] * u[1]) + R[2] * u[2];
                }
            }
            joint_motion(code == kRevoluteJoint, path.motion_axis(i), q[i], M);
            ++i;
        }
        mat4_multiply(P, M, T);
        if (record.frames != nullptr) std::copy(T, T + 16, record.frames + 16 * j);
        if (record.points != nullptr) mat4_origin(T, record.points + 3 * (j + 1));
    }
    if (tool != nullptr) {
        mat4_multiply(T, tool, T);
        if (record.points != nullptr) mat4_origin(T, record.points + 3 * (n + 1));
    }
    std::copy(T, T + 16, end);
}

}  // namespace zx::link_tree
