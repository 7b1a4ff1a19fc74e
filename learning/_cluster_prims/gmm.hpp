// Gaussian-mixture steps with full covariance matrices: per-sample log
// densities and the maximisation step. Pure C++ over contiguous buffers.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/finite.hpp"
#include "common/parallel.hpp"

namespace zx::cluster {

// out[a][i] = ((log_det[i] + c0) + q) * (-0.5), q = diff' P_i diff with
// diff = X[a] - means[i]: row r of P_i times diff, then times diff[r], both
// summed in increasing index order. c0 = log(2 pi) * d.
inline void gmm_log_gaussian_kernel(const double* X, std::int64_t n, std::int64_t d,
                                    const double* means, const double* precisions,
                                    const double* log_det, std::int64_t k, double c0, double* out) {
    parallel_for_rows(n, k, kLearningPolicy, [&](std::int64_t begin, std::int64_t end) {
        std::vector<double> diff(static_cast<std::size_t>(d));
        for (std::int64_t a = begin; a < end; ++a) {
            const double* x = X + a * d;
            for (std::int64_t i = 0; i < k; ++i) {
                const double* mu = means + i * d;
                for (std::int64_t j = 0; j < d; ++j) diff[static_cast<std::size_t>(j)] = x[j] - mu[j];
                const double* P = precisions + i * d * d;
                double q = 0.0;
                for (std::int64_t r = 0; r < d; ++r) {
                    const double* prow = P + r * d;
                    double t = 0.0;
                    for (std::int64_t c = 0; c < d; ++c) t += prow[c] * diff[static_cast<std::size_t>(c)];
                    q += t * diff[static_cast<std::size_t>(r)];
                }
                out[a * k + i] = ((log_det[i] + c0) + q) * (-0.5);
            }
        }
    });
}

// Weights (k), means (k, d) and covariances (k, d, d) from responsibilities
// R (n, k); means and cov are zero-filled by the caller. Returns false, with
// the outputs meaningless, at the first negative or non-finite responsibility.
inline bool gmm_m_step_kernel(const double* X, std::int64_t n, std::int64_t d, const double* R,
                              std::int64_t k, double reg_covar, double* weights, double* means,
                              double* cov) {
    std::vector<double> nk(static_cast<std::size_t>(k), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        const double* x = X + i * d;
        for (std::int64_t j = 0; j < k; ++j) {
            const double h = R[i * k + j];
            if (h < 0.0 || !is_finite(h)) return false;
            nk[static_cast<std::size_t>(j)] += h;
            double* mu = means + j * d;
            for (std::int64_t f = 0; f < d; ++f) mu[f] += h * x[f];
        }
    }
    const double n_samples = static_cast<double>(n);
    for (std::int64_t j = 0; j < k; ++j) {
        const double s = nk[static_cast<std::size_t>(j)] + 1e-12;
        weights[j] = s / n_samples;
        double* mu = means + j * d;
        for (std::int64_t f = 0; f < d; ++f) mu[f] = mu[f] / s;
    }
    // Scatter around the normalised means; the difference X[i] - means[j]
    // is formed once per pair, the same value for every (a, b).
    std::vector<double> diff(static_cast<std::size_t>(d));
    for (std::int64_t i = 0; i < n; ++i) {
        const double* x = X + i * d;
        for (std::int64_t j = 0; j < k; ++j) {
            const double h = R[i * k + j];
            const double* mu = means + j * d;
            for (std::int64_t b = 0; b < d; ++b) diff[static_cast<std::size_t>(b)] = x[b] - mu[b];
            double* C = cov + j * d * d;
            for (std::int64_t a = 0; a < d; ++a) {
                const double v = diff[static_cast<std::size_t>(a)] * h;
                double* crow = C + a * d;
                for (std::int64_t b = 0; b < d; ++b) crow[b] += diff[static_cast<std::size_t>(b)] * v;
            }
        }
    }
    for (std::int64_t j = 0; j < k; ++j) {
        const double s = nk[static_cast<std::size_t>(j)] + 1e-12;
        double* C = cov + j * d * d;
        for (std::int64_t a = 0; a < d; ++a) {
            double* crow = C + a * d;
            for (std::int64_t b = 0; b < d; ++b) crow[b] = crow[b] / s;
            crow[a] += reg_covar;
        }
    }
    return true;
}

}  // namespace zx::cluster
