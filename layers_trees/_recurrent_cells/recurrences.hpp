// Forward passes of the simple tanh RNN, the f/i/g/o LSTM and the z/r/h GRU
// over a batch of sequences, from zero states. Inputs are read in place
// through their byte strides; results and working states are contiguous
// double blocks made (zero-filled) by the caller. Every pre-activation is one
// sum that starts at its bias entry, adds the input terms X[n, t, d]·W[d, c]
// for d ascending and then the recurrent terms for m ascending (gate_sums.hpp);
// exp and tanh are the C library's, one call per value. States switch only
// after a whole step, so within a step every sample and unit reads the
// previous step's states. Knows no Python.
#pragma once

#include "common/typed/strided.hpp"
#include "layers_trees/_recurrent_cells/activations.hpp"
#include "layers_trees/_recurrent_cells/gate_sums.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace zx::recurrent {

using Sequences = zx::typed::Strided<double, 3>;  // X (N, T, D)
using Weights = zx::typed::Strided<double, 2>;
using Bias = zx::typed::Strided<double, 1>;

namespace steps_detail {

inline constexpr std::ptrdiff_t kDouble = sizeof(double);

inline StartOperand bias_start(const Bias& b) { return {b.data, 0, b.strides[0]}; }

// Partial sums already in the output: the sum goes on from them.
inline StartOperand partial_start(const OutRows& out) {
    return {reinterpret_cast<const char*>(out.data), out.row_step * kDouble, kDouble};
}

// Σ_d X[n, t, d]·W[d, c] over the D features of step t.
inline SumTerm input_term(const Sequences& X, std::ptrdiff_t t, const Weights& W) {
    return {{X.data + t * X.strides[1], X.strides[0], X.strides[2]}, {W.data, W.strides[0], W.strides[1]},
            X.shape[2]};
}

// Σ_m h[n, m]·R[m, c] over the u entries of the (N, u) state block h.
inline SumTerm state_term(const double* h, std::ptrdiff_t u, const Weights& R) {
    return {{reinterpret_cast<const char*>(h), u * kDouble, kDouble}, {R.data, R.strides[0], R.strides[1]}, u};
}

// out[n, c] = start[n, c] + the terms in order (at most kMaxTerms), for every
// sample n < rows and column c < cols.
inline void run_sums(SumBlockFn sums, StartOperand start, OutRows out, std::ptrdiff_t rows, std::ptrdiff_t cols,
                     std::initializer_list<SumTerm> terms) {
    SumBlock s;
    s.start = start;
    s.out = out;
    s.rows = rows;
    s.cols = cols;
    for (const SumTerm& term : terms) s.terms[s.nterms++] = term;
    sums(s);
}

// The pre-activations of step t: out[n, c] = b[c] + Σ_d X[n, t, d]·W[d, c] +
// Σ_m h[n, m]·R[m, c] for the first cols columns.
inline void step_sums(SumBlockFn sums, const Bias& b, const Sequences& X, std::ptrdiff_t t, const Weights& W,
                      const double* h, std::ptrdiff_t u, const Weights& R, OutRows out, std::ptrdiff_t cols) {
    run_sums(sums, bias_start(b), out, X.shape[0], cols, {input_term(X, t, W), state_term(h, u, R)});
}

}  // namespace steps_detail

// H[n, t, j] = h_next[n, j] = tanh(b[j] + Σ_d X[n, t, d]·W_xh[d, j] + Σ_m h_prev[n, m]·W_hh[m, j]).
// H (N, T, u); h_prev and h_next (N, u), h_prev zero.
inline void simple_rnn_steps(const Sequences& X, const Weights& W_xh, const Weights& W_hh, const Bias& b,
                             std::ptrdiff_t u, double* H, double* h_prev, double* h_next) {
    using namespace steps_detail;
    const std::ptrdiff_t N = X.shape[0], T = X.shape[1];
    if (N == 0 || T == 0) return;
    const SumBlockFn sums = pick_sum_block();
    for (std::ptrdiff_t t = 0; t < T; ++t) {
        const OutRows out{H + t * u, T * u};
        step_sums(sums, b, X, t, W_xh, h_prev, u, W_hh, out, u);
        for (std::ptrdiff_t n = 0; n < N; ++n) {
            double* row = out.data + n * out.row_step;
            tanh_in_place(row, u);
            std::copy(row, row + u, h_next + n * u);
        }
        std::swap(h_prev, h_next);
    }
}

// Gate blocks f, i, g, o of u columns each in W (D, 4u), U (u, 4u), b (4u,).
// H, C (N, T, u) and G (N, T, 4u) results; h and c states (N, u), _prev zero.
inline void lstm_steps(const Sequences& X, const Weights& W, const Weights& U, const Bias& b, std::ptrdiff_t u,
                       double* H, double* C, double* G, double* h_prev, double* h_next, double* c_prev,
                       double* c_next) {
    using namespace steps_detail;
    const std::ptrdiff_t N = X.shape[0], T = X.shape[1];
    if (N == 0 || T == 0) return;
    const SumBlockFn sums = pick_sum_block();
    const std::ptrdiff_t width = 4 * u;
    for (std::ptrdiff_t t = 0; t < T; ++t) {
        // The four pre-activations of every unit, in the gate blocks of G.
        const OutRows gates{G + t * width, T * width};
        step_sums(sums, b, X, t, W, h_prev, u, U, gates, width);
        for (std::ptrdiff_t n = 0; n < N; ++n) {
            double* g = gates.data + n * gates.row_step;
            double* h_out = H + (n * T + t) * u;
            double* c_out = C + (n * T + t) * u;
            const double* cp = c_prev + n * u;
            double* hn = h_next + n * u;
            double* cn = c_next + n * u;
            // f and i, then g, then o: each gate block as a row of values.
            sigmoid_in_place(g, 2 * u);
            tanh_in_place(g + 2 * u, u);
            sigmoid_in_place(g + 3 * u, u);
            const double* f = g;
            const double* i = g + u;
            const double* cand = g + 2 * u;
            const double* o = g + 3 * u;
            for (std::ptrdiff_t j = 0; j < u; ++j) {
                const double c = f[j] * cp[j] + cand[j] * i[j];
                cn[j] = c;
                c_out[j] = c;
                hn[j] = c;
            }
            tanh_in_place(hn, u);  // h = tanh(c)·o
            for (std::ptrdiff_t j = 0; j < u; ++j) {
                const double h = hn[j] * o[j];
                hn[j] = h;
                h_out[j] = h;
            }
        }
        std::swap(h_prev, h_next);
        std::swap(c_prev, c_next);
    }
}

// Update gate z and reset gate r in W_zr (D, 2u), U_zr (u, 2u), b_zr (2u,);
// the candidate in W_h (D, u), U_h (u, u), b_h (u,), its recurrent terms
// (r_m·h_prev[n, m])·U_h[m, j]. H (N, T, u) and G (N, T, 3u) results; h
// states (N, u), h_prev zero. h_next holds the reset-gated states r·h_prev
// of the step until the new states replace them.
inline void gru_steps(const Sequences& X, const Weights& W_zr, const Weights& W_h, const Weights& U_zr,
                      const Weights& U_h, const Bias& b_zr, const Bias& b_h, std::ptrdiff_t u, double* H, double* G,
                      double* h_prev, double* h_next) {
    using namespace steps_detail;
    const std::ptrdiff_t N = X.shape[0], T = X.shape[1];
    if (N == 0 || T == 0) return;
    const SumBlockFn sums = pick_sum_block();
    const std::ptrdiff_t width = 3 * u;
    for (std::ptrdiff_t t = 0; t < T; ++t) {
        // Gate pass: z and r of every unit.
        const OutRows zr{G + t * width, T * width};
        step_sums(sums, b_zr, X, t, W_zr, h_prev, u, U_zr, zr, 2 * u);
        for (std::ptrdiff_t n = 0; n < N; ++n) sigmoid_in_place(zr.data + n * zr.row_step, 2 * u);
        // Candidate pass: the input terms, then the terms of the reset-gated
        // previous states of all units.
        const OutRows cand{G + t * width + 2 * u, T * width};
        run_sums(sums, bias_start(b_h), cand, N, u, {input_term(X, t, W_h)});
        for (std::ptrdiff_t n = 0; n < N; ++n) {
            const double* r = zr.data + n * zr.row_step + u;
            const double* hp = h_prev + n * u;
            double* gated = h_next + n * u;
            for (std::ptrdiff_t m = 0; m < u; ++m) gated[m] = r[m] * hp[m];
        }
        run_sums(sums, partial_start(cand), cand, N, u, {state_term(h_next, u, U_h)});
        for (std::ptrdiff_t n = 0; n < N; ++n) {
            double* g = zr.data + n * zr.row_step;
            const double* hp = h_prev + n * u;
            double* hn = h_next + n * u;
            double* h_out = H + (n * T + t) * u;
            double* h_tilde = g + 2 * u;
            tanh_in_place(h_tilde, u);
            for (std::ptrdiff_t j = 0; j < u; ++j) {
                const double z = g[j];
                const double h = (1.0 - z) * hp[j] + h_tilde[j] * z;
                hn[j] = h;
                h_out[j] = h;
            }
        }
        std::swap(h_prev, h_next);
    }
}

}  // namespace zx::recurrent
