// Orientation conventions shared by the pose and chain modules: unit
// quaternions (w, x, y, z) and roll-pitch-yaw angles. Pure C++, no Python.
//
// Every formula is evaluated in the order written here, each operation rounded
// on its own (the build disables contraction into fused multiply-add), so the
// modules that share these helpers produce bit-identical rotations.
#pragma once

#include <cmath>
#include <cstddef>

namespace zx {

// Quaternion: (w, x, y, z), w the scalar part. q and -q stand for the same
// rotation; only a unit quaternion stands for a rotation at all.
struct Quaternion {
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// sqrt(((w*w + x*x) + y*y) + z*z).
inline double quaternion_norm(const Quaternion& q) {
    return std::sqrt(((q.w * q.w + q.x * q.x) + q.y * q.y) + q.z * q.z);
}

// ((a.w*b.w + a.x*b.x) + a.y*b.y) + a.z*b.z.
inline double quaternion_dot(const Quaternion& a, const Quaternion& b) {
    return ((a.w * b.w + a.x * b.x) + a.y * b.y) + a.z * b.z;
}

inline Quaternion quaternion_divide(const Quaternion& q, double n) {
    return Quaternion{q.w / n, q.x / n, q.y / n, q.z / n};
}

// Rotation matrix of a quaternion, applied to q as it is (no normalisation).
// Off-diagonal entries: the two products, their sum or difference, then the
// doubling; diagonal entries: the two squares added, doubled, subtracted from 1.
// R is written row by row with `row_stride` elements between rows (3 for a
// 3x3 matrix, 4 for the rotation block of a 4x4 transform).
inline void quaternion_to_rotation(const Quaternion& q, double* R, std::ptrdiff_t row_stride) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    double* r0 = R;
    double* r1 = R + row_stride;
    double* r2 = R + 2 * row_stride;
    r0[0] = 1.0 - 2.0 * (y * y + z * z);
    r0[1] = 2.0 * (x * y - z * w);
    r0[2] = 2.0 * (x * z + y * w);
    r1[0] = 2.0 * (x * y + z * w);
    r1[1] = 1.0 - 2.0 * (x * x + z * z);
    r1[2] = 2.0 * (y * z - x * w);
    r2[0] = 2.0 * (x * z - y * w);
    r2[1] = 2.0 * (y * z + x * w);
    r2[2] = 1.0 - 2.0 * (x * x + y * y);
}

// Quaternion of a rotation block, not yet normalised. `m(i, k)` reads element
// (i, k) of the block, so any layout (3x3, the block of a 4x4, strided views)
// can be read. The first matching branch wins, all comparisons strict (a NaN
// compares false): trace > 0; M00 largest; M11 > M22; otherwise. s = r + r with
// r the square root of the branch's sum. Nothing tests s: non-finite entries
// follow IEEE arithmetic.
template <class At>
Quaternion rotation_to_quaternion_unnormalised(At m) {
    const double m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2);
    const double m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
    const double m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2);
    const double trace = (m00 + m11) + m22;
    Quaternion q;
    if (trace > 0.0) {
        const double r = std::sqrt(trace + 1.0);
        const double s = r + r;
        q.w = 0.25 * s;
        q.x = (m21 - m12) / s;
        q.y = (m02 - m20) / s;
        q.z = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        const double r = std::sqrt(((m00 + 1.0) - m11) - m22);
        const double s = r + r;
        q.w = (m21 - m12) / s;
        q.x = 0.25 * s;
        q.y = (m01 + m10) / s;
        q.z = (m02 + m20) / s;
    } else if (m11 > m22) {
        const double r = std::sqrt(((m11 + 1.0) - m00) - m22);
        const double s = r + r;
        q.w = (m02 - m20) / s;
        q.x = (m01 + m10) / s;
        q.y = 0.25 * s;
        q.z = (m12 + m21) / s;
    } else {
        const double r = std::sqrt(((m22 + 1.0) - m00) - m11);
        const double s = r + r;
        q.w = (m10 - m01) / s;
        q.x = (m02 + m20) / s;
        q.y = (m12 + m21) / s;
        q.z = 0.25 * s;
    }
    return q;
}

// The same for a row-major block with `row_stride` elements between rows.
inline Quaternion rotation_to_quaternion_unnormalised(const double* M, std::ptrdiff_t row_stride) {
    return rotation_to_quaternion_unnormalised(
        [M, row_stride](int i, int k) { return M[i * row_stride + k]; });
}

// RpyAngles [roll, pitch, yaw] in radians: R = Rz(yaw) * Ry(pitch) * Rx(roll),
// from the math library's double cosine and sine of each angle. Products are
// taken left to right ((cy*sp)*sr - sy*cr); R is written row by row with
// `row_stride` elements between rows.
inline void rpy_to_rotation(double roll, double pitch, double yaw, double* R,
                            std::ptrdiff_t row_stride) {
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    double* r0 = R;
    double* r1 = R + row_stride;
    double* r2 = R + 2 * row_stride;
    r0[0] = cy * cp;
    r0[1] = (cy * sp) * sr - sy * cr;
    r0[2] = (cy * sp) * cr + sy * sr;
    r1[0] = sy * cp;
    r1[1] = (sy * sp) * sr + cy * cr;
    r1[2] = (sy * sp) * cr - cy * sr;
    r2[0] = -sp;
    r2[1] = cp * sr;
    r2[2] = cp * cr;
}

}  // namespace zx
