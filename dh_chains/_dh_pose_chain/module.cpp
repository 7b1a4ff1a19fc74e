// _dh_pose_chain: batched kinematics of serial chains in standard DH form (end
// transforms, geometric Jacobians, chain points). Binding layer: conversion,
// checks in order, allocation, lock release, batch threading.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/checks.hpp"
#include "common/dh.hpp"
#include "common/parallel.hpp"
#include "common/pyarray.hpp"
#include "dh_chains/_dh_pose_chain/batch_kinematics.hpp"

namespace py = pybind11;
using zx::carray;

namespace {

using Rows = void (*)(const zx::dh_pose::DhBatch&, std::int64_t, std::int64_t, double*);
using Shape = zx::contiguous_array<double> (*)(std::int64_t n_samples, std::int64_t n, bool has_tool);

// Each sample yields one 4x4 end transform, so the joint count and the tool flag do not affect the
// shape.
zx::contiguous_array<double> transform_shape(std::int64_t n_samples, std::int64_t, bool) {
    return zx::new_result_array<double>({n_samples, 4, 4});
}
// One 6-row geometric Jacobian per sample, with one column per joint.
zx::contiguous_array<double> jacobian_shape(std::int64_t n_samples, std::int64_t n, bool) {
    return zx::new_result_array<double>({n_samples, 6, n});
}
// The point count per sample comes from chain_polyline_points, so it grows when a tool is given.
zx::contiguous_array<double> polyline_shape(std::int64_t n_samples, std::int64_t n, bool has_tool) {
    return zx::new_result_array<double>({n_samples, zx::chain_polyline_points(n, has_tool), 3});
}

// The road shared by the three functions: validation, base then tool, result
// allocation, then the per-sample body over all rows (work n per sample, batch
// thread policy) with the lock released.
template <Shape shape, Rows rows>
zx::contiguous_array<double> batch_kinematics(const carray<double>& a, const carray<double>& alpha,
                                              const carray<double>& d, const carray<double>& theta,
                                              const carray<std::int8_t>& joint_type,
                                              const carray<double>& offset, const carray<double>& q,
                                              const py::object& base, const py::object& tool) {
    // The DH arrays and q are checked before base and tool are converted, so a bad table is
    // reported ahead of a bad transform.
    zx::validate_dh_arrays(a, alpha, d, theta, joint_type, offset, q);
    const zx::HomogeneousTransform base_t = zx::optional_transform(base, "base");
    const zx::HomogeneousTransform tool_t = zx::optional_transform(tool, "tool");
    // The tool flag comes from the argument being None rather than from tool_t, and a null tool
    // pointer below tells the row body to skip the tool product.
    const bool has_tool = !tool.is_none();
    const std::int64_t n = static_cast<std::int64_t>(a.shape(0));
    const std::int64_t n_samples = static_cast<std::int64_t>(q.shape(0));
    // The result is allocated while the lock is still held, because allocation needs the
    // interpreter.
    auto result = shape(n_samples, n, has_tool);
    double* out = result.mutable_data();
    const zx::DhChain chain(zx::dh_parameters(a, alpha, d, theta, joint_type, offset));
    // batch holds raw pointers into chain, q, base_t and tool_t, and all of these stay in scope
    // until the parallel loop has returned.
    const zx::dh_pose::DhBatch batch{&chain, q.data(), base_t.data(),
                                     has_tool ? tool_t.data() : nullptr};
    {
        // Inside this block no Python object may be touched; only plain pointers reach the row
        // body.
        py::gil_scoped_release release;
        // n is passed as the work per sample so that the batch policy can size the row ranges.
        zx::parallel_for_rows(n_samples, n, zx::kBatchPolicy,
                              [&](std::int64_t begin, std::int64_t end) {
                                  // Each call fills only rows [begin, end) of out, so concurrent
                                  // ranges never write the same memory.
                                  rows(batch, begin, end, out);
                              });
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_dh_pose_chain, m) {
    m.doc() = "Accelerated batched kinematics for serial chains in DH form.";
    // Every function gets the same nine keywords, with base and tool defaulting to None.
    const auto def = [&m](const char* name, auto function) {
        m.def(name, function, py::arg("a"), py::arg("alpha"), py::arg("d"), py::arg("theta"),
              py::arg("joint_type"), py::arg("offset"), py::arg("q"),
              py::arg("base") = py::none(), py::arg("tool") = py::none());
    };
    // Each binding pairs a shape function with its row body in one template instance.
    def("forward_kinematics_batch_dh",
        &batch_kinematics<&transform_shape, &zx::dh_pose::forward_kinematics_rows>);
    def("geometric_jacobian_batch_dh",
        &batch_kinematics<&jacobian_shape, &zx::dh_pose::geometric_jacobian_rows>);
    def("chain_positions_batch_dh",
        &batch_kinematics<&polyline_shape, &zx::dh_pose::chain_positions_rows>);
}
