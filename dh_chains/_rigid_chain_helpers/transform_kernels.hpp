// Transform inversion and point transformation of _rigid_chain_helpers over
// strided views of validated 4x4 transforms. Pure C++, no Python.
#pragma once

#include <cstdint>

#include "common/typed/strided.hpp"

namespace zx::rigid {

// inv = [[R^T, -R^T t], [0 0 0 1]] for whatever R (rows 0-2, columns 0-2) and
// t (column 3) M holds; M's bottom row is ignored and nothing tests that R is
// orthonormal. inv receives 16 row-major values.
inline void invert_transform_kernel(const typed::Strided<double, 2>& M, double* inv) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inv[4 * i + j] = M.get(j, i);
    }
    const double t0 = M.get(0, 3), t1 = M.get(1, 3), t2 = M.get(2, 3);
    for (int i = 0; i < 3; ++i) {
        inv[4 * i + 3] = -((inv[4 * i] * t0 + inv[4 * i + 1] * t1) + inv[4 * i + 2] * t2);
    }
    inv[12] = 0.0;
    inv[13] = 0.0;
    inv[14] = 0.0;
    inv[15] = 1.0;
}

// out[i][r] = ((M[r][0]*x + M[r][1]*y) + M[r][2]*z) + M[r][3] for every row
// (x, y, z) of the (k, 3) view P; out is (k, 3) row-major. The bottom row of M
// is not used.
inline void transform_points_kernel(const typed::Strided<double, 2>& M, const typed::Strided<double, 2>& P,
                                    double* out) {
    double m[12];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) m[4 * r + c] = M.get(r, c);
    }
    const std::int64_t k = P.shape[0];
    for (std::int64_t i = 0; i < k; ++i) {
        const double x = P.get(i, 0), y = P.get(i, 1), z = P.get(i, 2);
        for (int r = 0; r < 3; ++r) {
            out[3 * i + r] = ((m[4 * r] * x + m[4 * r + 1] * y) + m[4 * r + 2] * z) + m[4 * r + 3];
        }
    }
}

}  // namespace zx::rigid
