// Discrete hidden Markov model passes in log space over one observation
// sequence. Pure C++ over validated contiguous buffers; all run on the
// calling thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/caller_memory.hpp"

namespace zx::cluster {

// A validated model: observations (T) in [0, M), startprob (S),
// transmat (S, S) from-state by row, emissionprob (S, M). The observations are
// the caller's array, read in place: each is read once and checked again
// where it is used (observation()), and a pass that meets one outside
// [0, M) (written by another thread after the checks) stops and returns false.
struct HmmModel {
    const std::int64_t* observations;
    std::int64_t T;
    const double* startprob;
    const double* transmat;
    const double* emissionprob;
    std::int64_t S;
    std::int64_t M;

    // Observation t into `o`; false when it lies outside [0, M).
    bool observation(std::int64_t t, std::int64_t& o) const {
        o = read_once(observations + t);
        return index_below(o, M);
    }
};

// Probabilities enter as log(p + 1e-12), so a zero never gives -infinity.
inline double log_prob(double p) { return std::log(p + 1e-12); }

// log(sum(exp(v))) shifted by the largest value. All -infinity gives
// -infinity, a +infinity gives +infinity; a NaN makes the result NaN, also
// when no other value exceeds -infinity.
inline double log_sum_exp(const double* v, std::int64_t count) {
    double m = -std::numeric_limits<double>::infinity();
    bool any_nan = false;
    for (std::int64_t l = 0; l < count; ++l) {
        if (v[l] > m) m = v[l];
        any_nan = any_nan || std::isnan(v[l]);
    }
    if (std::isinf(m)) {
        if (m < 0.0 && any_nan) return std::numeric_limits<double>::quiet_NaN();
        return m;
    }
    double sum = 0.0;
    for (std::int64_t l = 0; l < count; ++l) sum += std::exp(v[l] - m);
    return m + std::log(sum);
}

// log(transmat + 1e-12), S x S, same layout.
inline std::vector<double> log_transitions(const HmmModel& h) {
    std::vector<double> lt(static_cast<std::size_t>(h.S * h.S));
    for (std::size_t i = 0; i < lt.size(); ++i) lt[i] = log_prob(h.transmat[i]);
    return lt;
}

// alpha (T, S): log forward variables.
inline bool hmm_forward_kernel(const HmmModel& h, double* alpha) {
    const std::int64_t S = h.S;
    const std::vector<double> lt = log_transitions(h);
    std::vector<double> w(static_cast<std::size_t>(S));
    std::int64_t o0;
    if (!h.observation(0, o0)) return false;
    for (std::int64_t j = 0; j < S; ++j) {
        alpha[j] = log_prob(h.startprob[j]) + log_prob(h.emissionprob[j * h.M + o0]);
    }
    for (std::int64_t t = 1; t < h.T; ++t) {
        const double* prev = alpha + (t - 1) * S;
        double* cur = alpha + t * S;
        std::int64_t o;
        if (!h.observation(t, o)) return false;
        for (std::int64_t s = 0; s < S; ++s) {
            for (std::int64_t r = 0; r < S; ++r) {
                w[static_cast<std::size_t>(r)] = lt[static_cast<std::size_t>(r * S + s)] + prev[r];
            }
            cur[s] = log_prob(h.emissionprob[s * h.M + o]) + log_sum_exp(w.data(), S);
        }
    }
    return true;
}

// beta (T, S): log backward variables; the last row is 0.0.
inline bool hmm_backward_kernel(const HmmModel& h, double* beta) {
    const std::int64_t S = h.S;
    const std::vector<double> lt = log_transitions(h);
    std::vector<double> w(static_cast<std::size_t>(S));
    std::vector<double> le(static_cast<std::size_t>(S));
    double* last = beta + (h.T - 1) * S;
    for (std::int64_t j = 0; j < S; ++j) last[j] = 0.0;
    for (std::int64_t t = h.T - 2; t >= 0; --t) {
        const double* next = beta + (t + 1) * S;
        double* cur = beta + t * S;
        std::int64_t o;
        if (!h.observation(t + 1, o)) return false;
        for (std::int64_t s = 0; s < S; ++s) {
            le[static_cast<std::size_t>(s)] = log_prob(h.emissionprob[s * h.M + o]);
        }
        for (std::int64_t r = 0; r < S; ++r) {
            const double* ltr = lt.data() + r * S;
            for (std::int64_t s = 0; s < S; ++s) {
                w[static_cast<std::size_t>(s)] = (ltr[s] + le[static_cast<std::size_t>(s)]) + next[s];
            }
            cur[r] = log_sum_exp(w.data(), S);
        }
    }
    return true;
}

// Most likely state path (T) with S >= 1. delta (T, S) holds the scores and
// psi (T, S) the back-pointers; the lowest-numbered state wins every tie and
// a NaN score never wins.
inline bool hmm_viterbi_kernel(const HmmModel& h, double* delta, std::int64_t* psi,
                               std::int64_t* path) {
    const std::int64_t S = h.S;
    const std::vector<double> lt = log_transitions(h);
    std::int64_t o0;
    if (!h.observation(0, o0)) return false;
    for (std::int64_t j = 0; j < S; ++j) {
        delta[j] = log_prob(h.emissionprob[j * h.M + o0]) + log_prob(h.startprob[j]);
        psi[j] = 0;
    }
    for (std::int64_t t = 1; t < h.T; ++t) {
        const double* prev = delta + (t - 1) * S;
        double* cur = delta + t * S;
        std::int64_t* back = psi + t * S;
        std::int64_t o;
        if (!h.observation(t, o)) return false;
        for (std::int64_t s = 0; s < S; ++s) {
            double best = -std::numeric_limits<double>::infinity();
            std::int64_t arg = 0;
            for (std::int64_t r = 0; r < S; ++r) {
                const double c = lt[static_cast<std::size_t>(r * S + s)] + prev[r];
                if (c > best) {
                    best = c;
                    arg = r;
                }
            }
            cur[s] = log_prob(h.emissionprob[s * h.M + o]) + best;
            back[s] = arg;
        }
    }
    const double* final_scores = delta + (h.T - 1) * S;
    std::int64_t u = 0;
    for (std::int64_t j = 1; j < S; ++j) {
        if (final_scores[j] > final_scores[u]) u = j;
    }
    path[h.T - 1] = u;
    for (std::int64_t t = h.T - 2; t >= 0; --t) {
        u = psi[(t + 1) * S + u];
        path[t] = u;
    }
    return true;
}

}  // namespace zx::cluster
