// 4x4 homogeneous transforms: the pose layout shared by the chain modules and
// the one product every transform walk uses. Pure C++, no Python.
//
// A HomogeneousTransform is 16 float64 values, row-major, element (i, k) at
// 4 * i + k: rotation in rows 0-2 / columns 0-2, the frame origin in column 3,
// the frame's z axis in column 2. Nothing assumes that row 3 is [0 0 0 1]: all
// 16 entries of both operands take part in every product, so a non-rigid base
// or tool propagates unchanged.
#pragma once

#include <algorithm>
#include <array>

namespace zx {

struct HomogeneousTransform {
    std::array<double, 16> m{};

    static HomogeneousTransform identity() {
        HomogeneousTransform t;
        t.m[0] = t.m[5] = t.m[10] = t.m[15] = 1.0;
        return t;
    }
    const double* data() const { return m.data(); }
    double* data() { return m.data(); }
};

inline void mat4_set_identity(double* out) {
    std::fill(out, out + 16, 0.0);
    out[0] = out[5] = out[10] = out[15] = 1.0;
}

// out = A * B with out[i][k] = ((A[i][0]*B[0][k] + A[i][1]*B[1][k]) +
// A[i][2]*B[2][k]) + A[i][3]*B[3][k], row 3 included. Both operands are copied
// before the first write, so out may be the same storage as A or B.
inline void mat4_multiply(const double* A, const double* B, double* out) {
    double a[16], b[16];
    std::copy(A, A + 16, a);
    std::copy(B, B + 16, b);
    for (int i = 0; i < 4; ++i) {
        const double a0 = a[4 * i], a1 = a[4 * i + 1], a2 = a[4 * i + 2], a3 = a[4 * i + 3];
        for (int k = 0; k < 4; ++k) {
            out[4 * i + k] = ((a0 * b[k] + a1 * b[4 + k]) + a2 * b[8 + k]) + a3 * b[12 + k];
        }
    }
}

// Origin (column 3, rows 0-2) and z axis (column 2, rows 0-2) of a transform.
inline void mat4_origin(const double* T, double* out3) {
    out3[0] = T[3];
    out3[1] = T[7];
    out3[2] = T[11];
}
inline void mat4_z_axis(const double* T, double* out3) {
    out3[0] = T[2];
    out3[1] = T[6];
    out3[2] = T[10];
}

}  // namespace zx
