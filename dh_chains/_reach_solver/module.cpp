// _reach_solver: batch position inverse kinematics of a serial DH chain by
// damped least squares. Binding layer: conversion, checks in order, the start
// vectors, lock release around the whole solve (serial, on the calling thread).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <vector>

#include "common/checks.hpp"
#include "common/dh.hpp"
#include "common/pyarray.hpp"
#include "dh_chains/_reach_solver/position_ik.hpp"

namespace py = pybind11;
using zx::carray;
namespace reach = zx::reach;

namespace {

// An optional array argument after forced float64 conversion ("<name> must be
// array-like" on failure), copied once more when its data is not aligned for
// double, as the required array arguments are.
carray<double> optional_float64_array(const py::object& object, const char* name) {
    // ensure may copy the array again for alignment; an empty result means that copy failed, which
    // is reported as an allocation error.
    auto arr = carray<double>::ensure(zx::float64_array_or_raise(object, name));
    if (!arr) throw std::bad_alloc();  // the aligned copy could not be made
    return arr;
}

// The six DH arrays: one-dimensional and of one length, else a single message.
void require_dh_table(std::initializer_list<const py::array*> table) {
    // n is taken from the first array, or -1 when that array is not 1-D, so every array then
    // fails; for example, lengths 6, 6, 5 raise the single shared message.
    const py::ssize_t n = (*table.begin())->ndim() == 1 ? (*table.begin())->shape(0) : -1;
    for (const py::array* arr : table) {
        if (arr->ndim() != 1 || arr->shape(0) != n) {
            throw py::value_error("DH parameter arrays must have the same length");
        }
    }
}

zx::contiguous_array<double> inverse_kinematics_position_batch_dh(
    const carray<double>& a, const carray<double>& alpha, const carray<double>& d,
    const carray<double>& theta, const carray<std::int8_t>& joint_type,
    const carray<double>& offset, const carray<double>& targets, const py::object& seeds,
    const py::object& base, const py::object& tool, const py::object& joint_limits, int max_iter,
    double tol, double damping, double step_size, bool warm_start) {
    // Checks run in order: DH table, targets, base, tool, seeds, then limits.
    require_dh_table({&a, &alpha, &d, &theta, &joint_type, &offset});
    if (targets.ndim() != 2 || targets.shape(1) != 3 || targets.shape(0) < 1) {
        throw py::value_error("targets must have shape (n_targets, 3)");
    }
    const std::int64_t n = static_cast<std::int64_t>(a.shape(0));
    const std::int64_t n_targets = static_cast<std::int64_t>(targets.shape(0));
    const zx::HomogeneousTransform base_t = zx::optional_transform(base, "base");
    const zx::HomogeneousTransform tool_t = zx::optional_transform(tool, "tool");

    reach::IkProblem pb;
    carray<double> seeds_arr;
    if (!seeds.is_none()) {
        seeds_arr = optional_float64_array(seeds, "joint_values");
        // The 1-D case is tested first, so with n=6 and 10 targets, shape (6,) is one shared start
        // and (10, 6) gives one start per target.
        if (seeds_arr.ndim() == 1 && seeds_arr.shape(0) == n) {
            pb.seed_kind = reach::SeedKind::vector;
        } else if (seeds_arr.ndim() == 2 && seeds_arr.shape(0) == n_targets &&
                   seeds_arr.shape(1) == n) {
            // solve_position_ik prefers per-target seeds over warm starting, so the combination is
            // refused instead of warm_start being silently ignored.
            if (warm_start) {
                throw py::value_error("per-target joint_values require warm_start=False");
            }
            pb.seed_kind = reach::SeedKind::per_target;
        } else {
            throw py::value_error("joint_values must be a vector or a per-target matrix");
        }
        // seeds_arr lives in the outer scope, so the memory pb.seeds points at outlives the solve.
        pb.seeds = seeds_arr.data();
    }
    carray<double> limits_arr;
    if (!joint_limits.is_none()) {
        limits_arr = optional_float64_array(joint_limits, "joint_limits");
        if (limits_arr.ndim() != 2 || limits_arr.shape(0) != n || limits_arr.shape(1) != 2) {
            throw py::value_error("joint_limits must have shape (n_joints, 2)");
        }
        pb.limits = limits_arr.data();
    }

    auto result = zx::new_result_array<double>({n_targets, n});
    // Without limits the start is all zeros; with limits each joint starts at its midpoint, for
    // example [-1, 3] gives 1.0.
    std::vector<double> default_start(static_cast<std::size_t>(n), 0.0);
    if (pb.limits != nullptr) {
        for (std::int64_t j = 0; j < n; ++j) {
            default_start[static_cast<std::size_t>(j)] =
                (pb.limits[2 * j] + pb.limits[2 * j + 1]) * 0.5;
        }
    }
    const zx::DhChain chain(zx::dh_parameters(a, alpha, d, theta, joint_type, offset));
    // The scratch is sized once for n joints and reused for every target and iteration.
    reach::IkScratch scratch(n);
    pb.chain = &chain;
    pb.base = base_t.data();
    // As in the kernel, a null tool means no tool product, decided by whether the argument is
    // None.
    pb.tool = tool.is_none() ? nullptr : tool_t.data();
    pb.targets = targets.data();
    pb.n_targets = n_targets;
    pb.default_start = default_start.data();
    pb.max_iter = max_iter;
    pb.tol = tol;
    // The solver adds the square of the damping to the diagonal, for example 1e-4 gives 1e-8.
    pb.lambda2 = damping * damping;
    pb.step_size = step_size;
    pb.warm_start = warm_start;
    double* out = result.mutable_data();
    {
        // The whole batch runs serially with the lock released; every pointer in pb refers to
        // locals still in scope.
        py::gil_scoped_release release;
        reach::solve_position_ik(pb, scratch, out);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_reach_solver, m) {
    m.doc() = "Accelerated batch position inverse kinematics for serial DH chains.";
    // The defaults are 100 iterations, tolerance 1e-6, damping 1e-4, a full step and warm
    // starting.
    m.def("inverse_kinematics_position_batch_dh", &inverse_kinematics_position_batch_dh,
          py::arg("a"), py::arg("alpha"), py::arg("d"), py::arg("theta"), py::arg("joint_type"),
          py::arg("offset"), py::arg("targets"), py::arg("seeds") = py::none(),
          py::arg("base") = py::none(), py::arg("tool") = py::none(),
          py::arg("joint_limits") = py::none(), py::arg("max_iter") = 100,
          py::arg("tol") = 1e-06, py::arg("damping") = 0.0001, py::arg("step_size") = 1.0,
          py::arg("warm_start") = true);
}
