// _quintic_schedule: quintic retiming of joint-space waypoint paths, sampling
// of waypoint paths with known segment durations (cubic or quintic blends) and
// peak absolute values of sampled trajectories. Binding layer: conversion,
// checks in order, output buffers, lock release. No worker threads; retiming
// computes its durations with the interpreter lock held and releases it only
// for the sampling.
#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "common/scratch.hpp"
#include "urdf_planning/_quintic_schedule/schedule_kernels.hpp"

namespace py = pybind11;
using zx::carray;
using zx::contiguous_array;
namespace qs = zx::quintic;

namespace {

using F64 = carray<double>;

// trajectory_peaks_batch's `output`: one text for the element type, one for
// any wrong number of dimensions or extent.
constexpr zx::OutputMessages kPeakOutputMessages{
    "output must be a contiguous float64 NumPy array",
    "output must have shape (n_metrics, n_joints)", "output must have shape (n_metrics, n_joints)",
    false};

// ValueError `name` + " must contain only positive values" unless all `count`
// values, tested in index order, are greater than 0.
void require_positive(const double* values, py::ssize_t count, const char* name) {
    // The test is written as !(v > 0) so that NaN fails as well as zero and negative values. The
    // first failing index raises. A count of 0 raises nothing.
    for (py::ssize_t i = 0; i < count; ++i) {
        if (!(values[i] > 0.0)) {
            throw py::value_error(std::string(name) + " must contain only positive values");
        }
    }
}

// An acceleration or jerk limit: absent for None, otherwise n_joints finite,
// positive values converted to float64 (a scalar is not broadcast).
std::optional<F64> optional_limits(const py::object& object, py::ssize_t n_joints,
                                   const char* name) {
    // None leaves the limit absent, so retime_durations receives a null pointer and skips that
    // bound. Otherwise the checks run in this order: conversion, shape, finiteness, positivity.
    // The first one that fails raises.
    if (object.is_none()) return std::nullopt;
    F64 limits = zx::float64_array_or_raise(object, name);
    if (!zx::has_shape(limits, {n_joints})) {
        throw py::value_error(std::string(name) + " must have shape (n_joints,)");
    }
    zx::require_finite(limits, name);
    require_positive(limits.data(), n_joints, name);
    return limits;
}

// Number of samples of `n_segments` segments with K samples each when the
// boundary sample shared by two segments is kept once: K + (n_segments - 1)(K - 1).
// MemoryError (std::bad_alloc) when the count cannot be addressed as doubles.
std::int64_t sample_count(std::int64_t n_segments, std::int64_t K) {
    // Callers guarantee n_segments >= 1 and K >= 1, so neither factor is negative. For example, 3
    // segments with K = 101 gives 101 + 2 * 100 = 301 samples. With K = 1 the second term is 0, so
    // N = 1 whatever the number of segments.
    const std::size_t further = zx::checked_elements({n_segments - 1, K - 1});
    return static_cast<std::int64_t>(zx::checked_total({static_cast<std::size_t>(K), further}));
}

// Validates in a fixed order, allocates all six results, then computes segment durations with the
// interpreter lock held. It releases the lock only to sample position, velocity, acceleration and
// jerk. It returns (time, position, velocity, acceleration, jerk, durations).
py::tuple retime_quintic_path(const F64& path, const F64& velocity_limits,
                              const py::object& acceleration_limits, const py::object& jerk_limits,
                              std::int64_t num_samples_per_segment, double minimum_duration) {
    if (path.ndim() != 2 || path.shape(0) < 2 || path.shape(1) < 1) {
        throw py::value_error("path must have shape (n_points, n_joints) with at least two points");
    }
    const py::ssize_t n_points = path.shape(0);
    const py::ssize_t n_joints = path.shape(1);
    if (!zx::has_shape(velocity_limits, {n_joints})) {
        throw py::value_error("velocity_limits must have shape (n_joints,)");
    }
    const std::int64_t K = num_samples_per_segment;
    // minimum_duration is the starting value of every segment's duration. A positive, finite floor
    // therefore keeps each T above zero for the divisions by T, T^2 and T^3 in blend_factors.
    if (K < 2 || !zx::is_finite(minimum_duration) || !(minimum_duration > 0.0)) {
        throw py::value_error(
            "num_samples_per_segment must be at least 2 and minimum_duration must be positive");
    }
    zx::require_finite(path, "path");
    zx::require_finite(velocity_limits, "velocity_limits");
    const double* vmax = velocity_limits.data();
    require_positive(vmax, n_joints, "velocity_limits");
    const auto amax = optional_limits(acceleration_limits, n_joints, "acceleration_limits");
    const auto jmax = optional_limits(jerk_limits, n_joints, "jerk_limits");

    // n_points >= 2 was checked above, so there is at least one segment.
    const std::int64_t n_segments = n_points - 1;
    const std::int64_t N = sample_count(n_segments, K);
    // Every result array is created here, before the lock is released. Sampling writes straight
    // into these arrays, with no OutputTarget staging.
    auto time = zx::new_result_array<double>({N});
    auto position = zx::new_result_array<double>({N, n_joints});
    auto velocity = zx::new_result_array<double>({N, n_joints});
    auto acceleration = zx::new_result_array<double>({N, n_joints});
    auto jerk = zx::new_result_array<double>({N, n_joints});
    auto durations = zx::new_result_array<double>({n_segments});

    double* T = durations.mutable_data();
    // Fills the returned durations array, which sampling then reads. For example, a joint moving R
    // = 1 with velocity limit 1 and no other limits gets T = max(minimum_duration, 1.875).
    qs::retime_durations(path.data(), n_points, n_joints, vmax, amax ? amax->data() : nullptr,
                         jmax ? jmax->data() : nullptr, minimum_duration, T);
    const qs::TrajectorySamples out{time.mutable_data(), position.mutable_data(),
                                    velocity.mutable_data(), acceleration.mutable_data(),
                                    jerk.mutable_data()};
    {
        // The sampler touches only raw C++ buffers, so it runs without the interpreter lock.
        py::gil_scoped_release release;
        qs::sample_segments<qs::Blend::quintic, true>(path.data(), n_points, n_joints, T, K, out);
    }
    return py::make_tuple(time, position, velocity, acceleration, jerk, durations);
}

// Reduces values (n_samples, n_joints, n_metrics) to peaks laid out (n_metrics, n_joints). The
// output may be the caller's array. Passing values as an "other" buffer means an overlapping
// output is filled through private storage and copied by commit.
py::array trajectory_peaks_batch(const F64& values, const py::object& output) {
    if (values.ndim() != 3 || values.shape(0) < 1 || values.shape(1) < 1 || values.shape(2) < 1) {
        throw py::value_error("values must have shape (n_samples, n_joints, n_metrics)");
    }
    zx::require_finite(values, "values");
    const std::int64_t n_samples = values.shape(0);
    const std::int64_t n_joints = values.shape(1);
    const std::int64_t n_metrics = values.shape(2);
    auto out = zx::output_array<double>(output, {n_metrics, n_joints}, "output", kPeakOutputMessages);
    zx::OutputTarget<double> target(out, {&values});
    // Scratch holds a block of rows. For example, 6 joints and 3 metrics give width 18, so
    // peak_block_rows is ceil(64 / 18) = 4 and the scratch holds 72 doubles.
    zx::ScratchArray<double> peak(
        static_cast<std::size_t>(qs::peak_scratch_size(n_joints * n_metrics)));
    {
        py::gil_scoped_release release;
        qs::peak_abs_values(values.data(), n_samples, n_joints, n_metrics, peak.data(),
                            target.data());
        target.commit();
    }
    return out;
}

// "cubic" is tested first. Any text that matches neither word exactly is rejected by the caller.
bool kind_is(const py::str& kind, const char* text) {
    // Exact comparison, embedded NULs and any code points included; raises nothing.
    return PyUnicode_CompareWithASCIIString(kind.ptr(), text) == 0;
}

// Samples a waypoint path with caller-given segment durations as a cubic or quintic blend without
// jerk. It writes into optional caller buffers, and a buffer left as None is created by
// output_array. It returns the four arrays in parameter order.
py::tuple sample_joint_trajectory_segments(const F64& q_waypoints, const F64& durations,
                                           std::int64_t num_samples_per_segment,
                                           const py::str& kind, const py::object& time,
                                           const py::object& position, const py::object& velocity,
                                           const py::object& acceleration) {
    if (q_waypoints.ndim() != 2 || q_waypoints.shape(0) < 2 || q_waypoints.shape(1) < 1) {
        throw py::value_error("q_waypoints must have shape (n_waypoints, n_joints)");
    }
    const py::ssize_t n_waypoints = q_waypoints.shape(0);
    const py::ssize_t n_joints = q_waypoints.shape(1);
    if (durations.ndim() != 1 || durations.shape(0) != n_waypoints - 1) {
        throw py::value_error("durations must have one entry per segment");
    }
    const std::int64_t K = num_samples_per_segment;
    // K = 1 is accepted here, unlike retiming: each segment then has a single sample at its start.
    // Only the very first sample is kept, giving N = 1.
    if (K < 1) throw py::value_error("num_samples_per_segment must be at least 1");
    const bool cubic = kind_is(kind, "cubic");
    if (!cubic && !kind_is(kind, "quintic")) {
        throw py::value_error("kind must be 'cubic' or 'quintic'");
    }
    zx::require_finite(q_waypoints, "q_waypoints");
    zx::require_finite(durations, "durations");
    const double* T = durations.data();
    // NaN and infinities were already rejected by require_finite. This loop rejects zero and
    // negative durations, which blend_factors would divide by.
    for (py::ssize_t l = 0; l < n_waypoints - 1; ++l) {
        if (!(T[l] > 0.0)) throw py::value_error("durations must be positive");
    }

    const std::int64_t N = sample_count(n_waypoints - 1, K);
    auto time_out = zx::output_array<double>(time, {N}, "time");
    auto position_out = zx::output_array<double>(position, {N, n_joints}, "position");
    auto velocity_out = zx::output_array<double>(velocity, {N, n_joints}, "velocity");
    auto acceleration_out = zx::output_array<double>(acceleration, {N, n_joints}, "acceleration");

    // A buffer that overlaps an input or another buffer is filled through
    // private storage and copied at the end, in parameter order.
    const contiguous_array<double>* buffers[] = {&time_out, &position_out, &velocity_out,
                                                 &acceleration_out};
    std::vector<zx::OutputTarget<double>> targets;
    targets.reserve(4);
    for (const contiguous_array<double>* buffer : buffers) {
        // Each buffer is checked against both inputs and the other three outputs. Passing the same
        // array as both position and velocity, for example, sends each through private storage.
        std::vector<const py::array*> others{&q_waypoints, &durations};
        for (const contiguous_array<double>* other : buffers) {
            if (other != buffer) others.push_back(other);
        }
        targets.emplace_back(*buffer, others);
    }
    // The jerk pointer is null because sample_segments writes jerk only when with_jerk is true,
    // which is never the case here.
    const qs::TrajectorySamples out{targets[0].data(), targets[1].data(), targets[2].data(),
                                    targets[3].data(), nullptr};
    {
        py::gil_scoped_release release;
        if (cubic) {
            qs::sample_segments<qs::Blend::cubic, false>(q_waypoints.data(), n_waypoints, n_joints,
                                                         T, K, out);
        } else {
            qs::sample_segments<qs::Blend::quintic, false>(q_waypoints.data(), n_waypoints,
                                                           n_joints, T, K, out);
        }
        for (auto& target : targets) target.commit();
    }
    return py::make_tuple(time_out, position_out, velocity_out, acceleration_out);
}

}  // namespace

// The retiming samples 101 points per segment by default, while segment sampling defaults to 100
// and the quintic blend. Every optional limit or output buffer defaults to None.
PYBIND11_MODULE(_quintic_schedule, m) {
    m.doc() = "Accelerated quintic trajectory retiming.";
    m.def("retime_quintic_path", &retime_quintic_path, py::arg("path"), py::arg("velocity_limits"),
          py::arg("acceleration_limits") = py::none(), py::arg("jerk_limits") = py::none(),
          py::arg("num_samples_per_segment") = 101, py::arg("minimum_duration") = 0.001);
    m.def("trajectory_peaks_batch", &trajectory_peaks_batch, py::arg("values"),
          py::arg("output") = py::none());
    m.def("sample_joint_trajectory_segments", &sample_joint_trajectory_segments,
          py::arg("q_waypoints"), py::arg("durations"), py::arg("num_samples_per_segment") = 100,
          py::arg("kind") = "quintic", py::arg("time") = py::none(),
          py::arg("position") = py::none(), py::arg("velocity") = py::none(),
          py::arg("acceleration") = py::none());
}
