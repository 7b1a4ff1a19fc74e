// _wave_prims: one-dimensional signal kernels: framing, direct-form IIR
// filtering, a streaming CUSUM detector and ridge tracking through a
// time-frequency score. Binding layer: conversion, checks in order, checked
// allocation, lock release (online_cusum keeps the lock), result building.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "common/finite.hpp"
#include "common/metrics.hpp"
#include "common/pyarray.hpp"
#include "common/scratch.hpp"
#include "signal_control/_wave_prims/framing.hpp"
#include "signal_control/_wave_prims/online_cusum.hpp"
#include "signal_control/wave_kernels.hpp"

namespace py = pybind11;
using zx::carray;
using zx::contiguous_array;
namespace wave = zx::wave;

namespace {

using F64 = carray<double>;

// ---- validation helpers --------------------------------------------------------

// One dimension with at least one element, then every element finite.
const F64& require_finite_1d(const F64& array, const char* name) {
    if (array.ndim() != 1 || array.shape(0) < 1) {
        throw py::value_error(std::string(name) + " must be a non-empty 1D array");
    }
    zx::require_finite(array, name);
    return array;
}

// One dimension (empty allowed), then every element finite.
const F64& require_baseline_1d(const F64& baseline) {
    if (baseline.ndim() != 1) throw py::value_error("baseline must be a 1D array");
    zx::require_finite(baseline, "baseline");
    return baseline;
}

// Two dimensions, both at least 1, then every element finite.
const F64& require_score_2d(const F64& score) {
    if (score.ndim() != 2 || score.shape(0) < 1 || score.shape(1) < 1) {
        throw py::value_error("score must be a non-empty 2D array");
    }
    zx::require_finite(score, "score");
    return score;
}

std::int64_t length(const py::array& a) { return static_cast<std::int64_t>(a.shape(0)); }

// ---- functions -------------------------------------------------------------------

// Every check passes (x's shape and values first) before the result is
// allocated; the lock is released only for the copy.
contiguous_array<double> frame_signal(const F64& x, int frame_length, int hop_length, bool pad_end) {
    require_finite_1d(x, "x");
    if (frame_length < 1 || hop_length < 1) {
        throw py::value_error("frame_length and hop_length must be at least 1");
    }
    const std::int64_t n = length(x), L = frame_length, h = hop_length;
    const std::int64_t n_frames = wave::frame_count(n, L, h, pad_end);
    auto out = zx::new_result_array<double>({n_frames, L});
    if (n_frames == 0) return out;
    {
        py::gil_scoped_release release;
        wave::frame_rows(x.data(), n, L, h, n_frames, out.mutable_data());
    }
    return out;
}

// x, b and a are checked in that order, then a[0], before the result is
// allocated; the lock is released only for the filter.
contiguous_array<double> iir_filter_1d(const F64& x, const F64& b, const F64& a) {
    require_finite_1d(x, "x");
    require_finite_1d(b, "b");
    require_finite_1d(a, "a");
    if (a.data()[0] == 0.0) throw py::value_error("a[0] must be non-zero");
    const std::int64_t n = length(x);
    auto y = zx::new_result_array<double>({n});
    {
        py::gil_scoped_release release;
        wave::iir_filter(zx::ContiguousReader{x.data()}, n, zx::ContiguousReader{b.data()}, length(b),
                         zx::ContiguousReader{a.data()}, length(a), y.mutable_data());
    }
    return y;
}

py::tuple online_cusum(const F64& x, const F64& baseline, double mean, double pos, double neg,
                       std::int64_t sample_index, double threshold, double drift, int baseline_window,
                       int cooldown_remaining, int cooldown) {
    require_finite_1d(x, "x");
    require_baseline_1d(baseline);
    if (!(threshold > 0.0) || !zx::is_finite(threshold)) {
        throw py::value_error("threshold must be positive and finite");
    }
    if (!zx::is_finite(drift)) throw py::value_error("drift must be finite");
    if (baseline_window < 1) throw py::value_error("baseline_window must be at least 1");
    if (cooldown_remaining < 0 || cooldown < 0) throw py::value_error("cooldown values must be non-negative");
    const std::int64_t n = length(x);
    // The index is advanced once per sample.
    if (sample_index > std::numeric_limits<std::int64_t>::max() - n) {
        throw std::overflow_error("sample_index + len(x) exceeds the int64 range");
    }

    // The baseline grows only while warming up, and by at most the samples
    // needed to reach the window (at least one when it already holds them).
    const std::int64_t m = length(baseline);
    const std::int64_t growth =
        mean != mean ? std::min<std::int64_t>(n, std::max<std::int64_t>(baseline_window - m, 1)) : 0;
    std::vector<double> samples;
    samples.reserve(zx::checked_total({static_cast<std::size_t>(m), static_cast<std::size_t>(growth)}));
    samples.assign(baseline.data(), baseline.data() + m);
    std::vector<std::int64_t> change_points;

    const wave::CusumSettings settings{threshold, drift, baseline_window, cooldown};
    wave::CusumState state{mean, pos, neg, sample_index, cooldown_remaining};
    wave::online_cusum(x.data(), n, settings, state, samples, change_points);

    auto points = zx::new_result_array<std::int64_t>({static_cast<std::int64_t>(change_points.size())});
    std::copy(change_points.begin(), change_points.end(), points.mutable_data());
    auto kept = zx::new_result_array<double>({static_cast<std::int64_t>(samples.size())});
    std::copy(samples.begin(), samples.end(), kept.mutable_data());
    return py::make_tuple(points, kept, state.mean, state.pos, state.neg, state.sample_index,
                          state.cooldown_remaining);
}

contiguous_array<std::int64_t> ridge_path(const F64& score, double smoothness, int max_jump) {
    require_score_2d(score);
    if (!(smoothness >= 0.0) || !zx::is_finite(smoothness)) {
        throw py::value_error("smoothness must be non-negative and finite");
    }
    if (max_jump < -1) throw py::value_error("max_jump must be non-negative or -1");
    const std::int64_t F = static_cast<std::int64_t>(score.shape(0));
    const std::int64_t T = static_cast<std::int64_t>(score.shape(1));
    auto path = zx::new_result_array<std::int64_t>({T});
    zx::ScratchArray<double> acc(zx::checked_elements({F, T}));
    zx::ScratchArray<std::int64_t> back(zx::checked_elements({F, T}, sizeof(std::int64_t)));
    zx::ScratchArray<double> columns(zx::checked_elements({2, F}));
    zx::ScratchArray<std::int64_t> arg(zx::checked_elements({F}, sizeof(std::int64_t)));
    const wave::RidgeWork<std::int64_t> work{acc.data(), back.data(), columns.data(), columns.data() + F,
                                             arg.data()};
    {
        py::gil_scoped_release release;
        wave::ridge_path(zx::contiguous_matrix(score.data(), F, T), F, T, smoothness, max_jump, work,
                         path.mutable_data());
    }
    return path;
}

}  // namespace

PYBIND11_MODULE(_wave_prims, m) {
    m.doc() = "Accelerated signal-processing kernels.";
    // Registered without argument names: every parameter is positional only.
    m.def("frame_signal", &frame_signal);
    m.def("iir_filter_1d", &iir_filter_1d);
    m.def("online_cusum", &online_cusum);
    m.def("ridge_path", &ridge_path);
}
