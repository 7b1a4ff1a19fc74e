// The linear plant x_{t+1} = A·x_t + B·u_t stepped over a control sequence.
// Pure C++ over C-contiguous row-major buffers.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/column_panels.hpp"

namespace zx::plant {

// X (steps + 1, n): row 0 is x0, row t + 1 the state after applying row t of
// U (steps, m) to row t of X. Each element of row t + 1 is one accumulator
// starting at 0.0 that adds A[i][j]·X[t][j] for j = 0 .. n − 1 and then
// B[i][j]·U[t][j] for j = 0 .. m − 1, in that order; zero coefficients are
// not skipped, so a NaN reaches every later state. `A_cols` and `B_cols`
// hold A (n, n) and B (n, m) by columns; kPanelLanes rows are summed at once.
inline void linear_rollout(const ColumnPanels& A_cols, const ColumnPanels& B_cols, const double* x0,
                           const double* U, std::int64_t steps, std::int64_t n, std::int64_t m,
                           double* X) {
    if (n == 0) return;
    std::memcpy(X, x0, static_cast<std::size_t>(n) * sizeof(double));
    constexpr std::int64_t W = kPanelLanes;
    for (std::int64_t t = 0; t < steps; ++t) {
        const double* x = X + t * n;
        const double* u = U + t * m;
        double* next = X + (t + 1) * n;
        for (std::int64_t i0 = 0; i0 < n; i0 += W) {
            PanelBlock s = PanelBlock::filled(0.0);
            for (std::int64_t j = 0; j < n; ++j) s.add_column_times(A_cols.block(j, i0), x[j]);
            for (std::int64_t j = 0; j < m; ++j) s.add_column_times(B_cols.block(j, i0), u[j]);
            const std::int64_t width = n - i0 < W ? n - i0 : W;
            for (std::int64_t k = 0; k < width; ++k) next[i0 + k] = s.lane(static_cast<int>(k));
        }
    }
}

}  // namespace zx::plant
