// Per-sample dynamics bodies of _chain_inertia: each fills the result rows of a
// contiguous block of samples [begin, end), allocating its working storage once
// per block. Pure C++, no Python.
#pragma once

#include <cstdint>

#include "common/dh.hpp"
#include "common/dynamics.hpp"
#include "common/scratch.hpp"

namespace zx::chain_inertia {

// One batch: chain, mass model, joint values (n_samples x n), base (16 values)
// and gravity (3 values, or null), shared read-only by every block.
struct DynamicsBatch {
    const DhChain* chain;
    LinkMassModel model;
    const double* q;
    const double* base;
    const double* gravity;
};

// M and/or G of every sample in the block; either output may be null.
inline void mass_and_gravity_rows(const DynamicsBatch& b, std::int64_t begin, std::int64_t end,
                                  double* M_out, double* G_out) {
    const std::int64_t n = b.chain->size();
    DhMassWorkspace ws(n);
    for (std::int64_t s = begin; s < end; ++s) {
        dh_mass_matrix_and_gravity(*b.chain, b.model, b.q + s * n, b.base, b.gravity,
                                   M_out != nullptr ? M_out + s * n * n : nullptr,
                                   G_out != nullptr ? G_out + s * n : nullptr, ws);
    }
}

// tau = M(q) qdd + G(q) per sample: tau[i] starts at G[i] and adds
// M[i][j] * qdd[j] for j = 0 .. n-1 in order.
inline void inverse_dynamics_rows(const DynamicsBatch& b, const double* qdd, std::int64_t begin,
                                  std::int64_t end, double* tau_out) {
    const std::int64_t n = b.chain->size();
    DhMassWorkspace ws(n);
    ScratchArray<double> scratch(checked_total({checked_elements({n, n}), checked_elements({n})}));
    double* M = scratch.data();
    double* G = M + n * n;
    for (std::int64_t s = begin; s < end; ++s) {
        dh_mass_matrix_and_gravity(*b.chain, b.model, b.q + s * n, b.base, b.gravity, M, G, ws);
        const double* acc = qdd + s * n;
        double* tau = tau_out + s * n;
        for (std::int64_t i = 0; i < n; ++i) {
            const double* row = M + i * n;
            double t = G[i];
            for (std::int64_t j = 0; j < n; ++j) t = t + row[j] * acc[j];
            tau[i] = t;
        }
    }
}

// Coriolis vector per sample from central differences of the mass matrix with
// step eps; every mass matrix uses the batch's base and no gravity.
inline void coriolis_rows(const DynamicsBatch& b, const double* qd, double eps, std::int64_t begin,
                          std::int64_t end, double* c_out) {
    const std::int64_t n = b.chain->size();
    CoriolisWorkspace cw(n);
    DhMassWorkspace ws(n);
    const auto mass_matrix = [&](const double* q, double* M) {
        dh_mass_matrix_and_gravity(*b.chain, b.model, q, b.base, nullptr, M, nullptr, ws);
    };
    for (std::int64_t s = begin; s < end; ++s) {
        central_difference_coriolis(n, b.q + s * n, qd + s * n, eps, mass_matrix, cw, c_out + s * n);
    }
}

}  // namespace zx::chain_inertia
