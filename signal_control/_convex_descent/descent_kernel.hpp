// Fixed-step gradient descent on f(x) = b·x + ½·xᵀ·H·x. Pure C++ over
// C-contiguous buffers.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/column_panels.hpp"
#include "common/scratch.hpp"

namespace zx::descent {

// H (n, n) by columns, b padded to the panel stride, and the work vectors of
// one call: the descent direction g and the row sums h of H·x, both over the
// padded rows.
class QuadraticModel {
public:
    // Allocates everything (std::bad_alloc on failure); fill() copies H and b.
    explicit QuadraticModel(std::int64_t n)
        : n_(n), H_cols_(n, n), b_(checked_elements({H_cols_.stride()})),
          g_(checked_elements({H_cols_.stride()})), h_(checked_elements({H_cols_.stride()})) {}

    void fill(const double* H, const double* b) {
        H_cols_.fill(H);
        for (std::int64_t i = 0; i < H_cols_.stride(); ++i) b_.data()[i] = i < n_ ? b[i] : 0.0;
    }

    // At the point x, in one pass over H: g[i] = b[i] + Σ_j x[j]·H[i][j]
    // (the accumulator starting at b[i]) and h[i] = Σ_j H[i][j]·x[j] (starting
    // at 0.0), each summed in increasing j.
    void evaluate(const double* x) {
        constexpr std::int64_t W = kPanelLanes;
        const double* b = b_.data();
        double* g_out = g_.data();
        double* h_out = h_.data();
        for (std::int64_t i0 = 0; i0 < H_cols_.stride(); i0 += W) {
            PanelBlock g = PanelBlock::load(b + i0);
            PanelBlock h = PanelBlock::filled(0.0);
            for (std::int64_t j = 0; j < n_; ++j) {
                const double* column = H_cols_.block(j, i0);
                g.add_times_column(x[j], column);
                h.add_column_times(column, x[j]);
            }
            g.store(g_out + i0);
            h.store(h_out + i0);
        }
    }

    // f(x) from the row sums of the last evaluate(x): total starts at 0.0 and
    // adds x[i]·b[i] + (x[i]·0.5)·h[i] for i in increasing order.
    double objective(const double* x) const {
        const double* b = b_.data();
        const double* h = h_.data();
        double total = 0.0;
        for (std::int64_t i = 0; i < n_; ++i) {
            const double term = x[i] * b[i] + (x[i] * 0.5) * h[i];
            total = total + term;
        }
        return total;
    }

    const double* direction() const { return g_.data(); }
    std::int64_t n() const { return n_; }

private:
    std::int64_t n_;
    ColumnPanels H_cols_;
    ScratchArray<double> b_, g_, h_;
};

// A stopping test on the largest magnitude of a vector: the running maximum
// starts at 0.0 and takes only strictly larger values, and a NaN component
// fails the test whatever the others are (a diverged run is never reported
// as converged).
class MagnitudeTest {
public:
    void add(double v) {
        const double a = std::fabs(v);
        if (a > max_) {
            max_ = a;
        } else if (a != a) {
            nan_ = true;
        }
    }
    bool met(double tol) const { return !nan_ && tol >= max_; }

private:
    double max_ = 0.0;
    bool nan_ = false;
};

struct DescentOutcome {
    std::int64_t iterations;
    bool converged;
};

// The descent from x (updated in place), whose evaluate(x) has been done and
// whose f(x) is history[0]. Step k: the gradient test, the step
// s = (−lr)·g[i], history[k] = f(x_k), the step test, the limit.
inline DescentOutcome descend(QuadraticModel& model, double lr, std::int64_t max_iter, double tol,
                              double* x, double* history) {
    const std::int64_t n = model.n();
    const double neg_lr = -lr;
    for (std::int64_t k = 1;; ++k) {
        const double* g = model.direction();
        MagnitudeTest gradient;
        for (std::int64_t i = 0; i < n; ++i) gradient.add(g[i]);
        if (gradient.met(tol)) return {k - 1, true};
        MagnitudeTest step;
        for (std::int64_t i = 0; i < n; ++i) {
            const double s = neg_lr * g[i];
            x[i] = x[i] + s;
            step.add(s);
        }
        model.evaluate(x);
        history[k] = model.objective(x);
        if (step.met(tol)) return {k, true};
        if (k == max_iter) return {k, false};
    }
}

}  // namespace zx::descent
