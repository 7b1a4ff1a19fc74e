// Particle-weight kernels over strided float64 views: the total of the
// weights (added in index order), the clamped quotients, the in-place
// normalisation with its running sums, and the systematic scan. Knows no
// Python.
#pragma once

#include "common/typed/strided.hpp"
#include "signal_control/_resampler/ordered_sum.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zx::resample {

using Weights = zx::typed::Strided<double, 1>;

// A pass over the weights as contiguous runs: contiguous, aligned weights as
// one run read in place, others gathered block by block into a local run
// first. visit(run, len, start) sees each run.
template <class Visit>
void for_each_block(const Weights& w, Visit&& visit) {
    const std::ptrdiff_t n = w.shape[0];
    if (w.c_contiguous_aligned()) {
        visit(reinterpret_cast<const double*>(w.data), n, std::ptrdiff_t{0});
        return;
    }
    double block[kSumBlock];
    for (std::ptrdiff_t start = 0; start < n; start += kSumBlock) {
        const std::ptrdiff_t len = std::min(kSumBlock, n - start);
        for (std::ptrdiff_t i = 0; i < len; ++i) block[i] = w.get(start + i);
        visit(block, len, start);
    }
}

// 0.0 + w[0] + w[1] + ..., added in index order, each weight taken as A says.
template <Addends A>
double weights_total(const Weights& w) {
    double total = 0.0;
    for_each_block(w, [&](const double* block, std::ptrdiff_t len, std::ptrdiff_t) {
        total = add_in_order<A>(total, block, len);
    });
    return total;
}

namespace detail {

inline void clamped_quotients_plain(const double* w, double* out, std::ptrdiff_t n, double total) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = w[i];
        out[i] = (v < 0.0 ? 0.0 : v) / total;
    }
}

#ifdef ZX_RESAMPLE_X86
// vmaxpd(0, w) is the clamp (NaN and -0.0 pass as they are).
[[gnu::target("avx512f")]] inline void clamped_quotients_avx512(const double* w, double* out, std::ptrdiff_t n,
                                                                double total) {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d t = _mm512_set1_pd(total);
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm512_storeu_pd(out + i, _mm512_div_pd(max(zero, _mm512_loadu_pd(w + i)), t));
    }
    clamped_quotients_plain(w + i, out + i, n - i, total);
}
#endif

}  // namespace detail

// out[i] = (w[i], or +0.0 where w[i] < 0) / total
inline void clamped_quotients(const Weights& w, double total, double* out) {
    for_each_block(w, [&](const double* block, std::ptrdiff_t len, std::ptrdiff_t start) {
#ifdef ZX_RESAMPLE_X86
        if (detail::lane_width() == 8) return detail::clamped_quotients_avx512(block, out + start, len, total);
#endif
        detail::clamped_quotients_plain(block, out + start, len, total);
    });
}

// w[i] = w[i] / total in place, and the running sums of the quotients:
// cumulative[0] = w[0], cumulative[i] = w[i] + cumulative[i - 1].
inline void normalize_with_running_sums(const Weights& w, double total, double* cumulative) {
    const std::ptrdiff_t n = w.shape[0];
    double running = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double q = w.get(i) / total;
        w.set(q, i);
        running = i == 0 ? q : q + running;
        cumulative[i] = running;
    }
}

// indices[i] = the first j, from the previous index on, whose running sum
// reaches the threshold ((double)i + offset) * step, stopping at n - 1.
inline void systematic_scan(const double* cumulative, std::ptrdiff_t n, double offset, double step,
                            std::intptr_t* indices) {
    std::ptrdiff_t j = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double threshold = (static_cast<double>(i) + offset) * step;
        while (j < n - 1 && threshold > cumulative[j]) ++j;
        indices[i] = static_cast<std::intptr_t>(j);
    }
}

}  // namespace zx::resample
