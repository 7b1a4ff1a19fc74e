// _pose_algebra: batched composition of 4x4 transforms and pose interpolation.
// Binding layer: conversion, checks in order, output preparation, lock release.
// Both functions compute serially on the calling thread.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

#include "common/checks.hpp"
#include "common/finite.hpp"
#include "common/pyarray.hpp"
#include "common/rotation.hpp"
#include "dh_chains/_pose_algebra/pose_kernels.hpp"

namespace py = pybind11;
using zx::carray;
namespace pose = zx::pose;

namespace {

// Unit quaternion of the rotation block of a 4x4 pose.
zx::Quaternion rotation_to_quaternion(const double* M) {
    // A zero or non-finite norm cannot be normalised, so it is rejected while the lock is still
    // held, before any kernel runs.
    const zx::Quaternion q = zx::rotation_to_quaternion_unnormalised(M, 4);
    const double n = zx::quaternion_norm(q);
    if (n == 0.0 || !zx::is_finite(n)) {
        throw py::value_error("rotation matrix produced an invalid quaternion");
    }
    return zx::quaternion_divide(q, n);
}

py::array compose_transform_batch(const carray<double>& transforms, const py::object& output) {
    // k must be at least 1 because the kernel starts each product from the first factor.
    if (transforms.ndim() != 4 || transforms.shape(1) < 1 || transforms.shape(2) != 4 ||
        transforms.shape(3) != 4) {
        throw py::value_error("transforms must have shape (n_samples, n_transforms, 4, 4)");
    }
    const py::ssize_t n_samples = transforms.shape(0);
    const py::ssize_t k = transforms.shape(1);
    // Finiteness is checked only after the shape check has passed, and before any output is
    // prepared.
    zx::require_finite(transforms.data(), transforms.size(), "transforms");
    auto out = zx::output_array<double>(output, {n_samples, 4, 4}, "output", zx::kPoseOutputMessages);
    // transforms is listed because the kernel's output must not overlap its input; the kernel
    // writes through target.data() and commit follows it.
    zx::OutputTarget<double> target(out, {&transforms});
    {
        py::gil_scoped_release release;
        pose::compose_transform_kernel(transforms.data(), n_samples, k, target.data());
        target.commit();
    }
    return out;
}

py::array interpolate_pose_batch(const carray<double>& start, const carray<double>& end,
                                 const carray<double>& alphas, const py::object& output) {
    const auto is_4x4 = [](const carray<double>& m) {
        return m.ndim() == 2 && m.shape(0) == 4 && m.shape(1) == 4;
    };
    // An empty alphas vector is rejected here rather than returning an empty batch.
    if (!is_4x4(start) || !is_4x4(end) || alphas.ndim() != 1 || alphas.shape(0) < 1) {
        throw py::value_error("start and end must be 4x4 and alphas must be a non-empty vector");
    }
    zx::require_finite(start.data(), 16, "start");
    zx::require_finite(end.data(), 16, "end");
    zx::require_finite(alphas.data(), alphas.size(), "alphas");
    const py::ssize_t n_alphas = alphas.shape(0);
    auto out = zx::output_array<double>(output, {n_alphas, 4, 4}, "output", zx::kPoseOutputMessages);
    // Both quaternions are taken with the lock held, because rotation_to_quaternion can throw a
    // Python error.
    const zx::Quaternion q0 = rotation_to_quaternion(start.data());
    const zx::Quaternion q1 = rotation_to_quaternion(end.data());
    // The plan moves q1 onto the shorter arc once, so the kernel does no per-alpha sign test.
    const pose::PoseInterpolation plan =
        pose::plan_pose_interpolation(q0, q1, start.data(), end.data());
    // alphas is listed because the interpolation kernel requires out not to overlap it.
    zx::OutputTarget<double> target(out, {&alphas});
    {
        py::gil_scoped_release release;
        pose::interpolate_pose_kernel(plan, alphas.data(), n_alphas, target.data());
        target.commit();
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_pose_algebra, m) {
    m.doc() = "Accelerated batched helpers for robotics transforms.";
    m.def("compose_transform_batch", &compose_transform_batch, py::arg("transforms"),
          py::arg("output") = py::none());
    m.def("interpolate_pose_batch", &interpolate_pose_batch, py::arg("start"), py::arg("end"),
          py::arg("alphas"), py::arg("output") = py::none());
}
