// The streaming two-sided CUSUM detector over one chunk of a stream. The
// caller owns the whole state and threads it through successive chunks. Pure
// C++.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/finite.hpp"

namespace zx::wave {

struct CusumState {
    double mean;  // NaN while warming up
    double pos;
    double neg;
    std::int64_t sample_index;  // global index of the next sample
    std::int32_t cooldown_remaining;
};

struct CusumSettings {
    double threshold;
    double drift;
    std::int32_t baseline_window;
    std::int32_t cooldown;
};

// v when `keep`, else +0.0, without a branch (a sum hovering around zero
// would make one unpredictable).
inline double kept_or_zero(bool keep, double v) {
    const std::uint64_t bits = zx::bits_of(v) & -static_cast<std::uint64_t>(keep);
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The reference mean: every baseline sample added in order from 0.0, over
// their count.
inline double baseline_mean(const std::vector<double>& baseline) {
    double sum = 0.0;
    for (double v : baseline) sum = sum + v;
    return sum / static_cast<double>(baseline.size());
}

// Runs the detector over x[0..n): warm-up samples are appended to `baseline`
// until it holds baseline_window samples; afterwards each sample updates the
// sums and may raise an alarm, whose sample index is appended to
// `change_points`. The caller makes sure sample_index + n does not overflow.
inline void online_cusum(const double* x, std::int64_t n, const CusumSettings& set, CusumState& st,
                         std::vector<double>& baseline, std::vector<std::int64_t>& change_points) {
    std::int64_t i = 0;
    // Warm-up: the sample joins the baseline and is not tested.
    while (i < n && st.mean != st.mean) {
        baseline.push_back(x[i]);
        if (static_cast<std::int64_t>(baseline.size()) >= set.baseline_window) st.mean = baseline_mean(baseline);
        ++st.sample_index;
        ++i;
    }
    // Detection. A NaN sum fails both comparisons and becomes 0.0.
    const double mean = st.mean, drift = set.drift, threshold = set.threshold;
    double pos = st.pos, neg = st.neg;
    std::int32_t cooldown_remaining = st.cooldown_remaining;
    std::int64_t index = st.sample_index;
    for (; i < n; ++i, ++index) {
        const double d = x[i] - mean;
        const double up = (pos + d) - drift;
        const double down = (neg + d) + drift;
        pos = kept_or_zero(up > 0.0, up);
        neg = kept_or_zero(down < 0.0, down);
        if (cooldown_remaining >= 1) {
            --cooldown_remaining;
        } else if (pos >= threshold || -neg >= threshold) {
            change_points.push_back(index);
            cooldown_remaining = set.cooldown;
            pos = 0.0;
            neg = 0.0;
        }
    }
    st.pos = pos;
    st.neg = neg;
    st.cooldown_remaining = cooldown_remaining;
    st.sample_index = index;
}

}  // namespace zx::wave
