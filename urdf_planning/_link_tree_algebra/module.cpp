// _link_tree_algebra: batched kinematics (end transforms, chain points,
// geometric Jacobians) and dynamics (mass matrix, gravity and Coriolis
// vectors, Newton-Euler joint efforts) of one serial URDF joint path. Binding
// layer: conversion, path validation and the checks in order, allocation, lock
// release, batch threading.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/checks.hpp"
#include "common/dh.hpp"
#include "common/dynamics.hpp"
#include "common/finite.hpp"
#include "common/parallel.hpp"
#include "common/pyarray.hpp"
#include "urdf_planning/_link_tree_algebra/path_dynamics.hpp"
#include "urdf_planning/_link_tree_algebra/path_kinematics.hpp"
#include "urdf_planning/_link_tree_algebra/urdf_path.hpp"

namespace py = pybind11;
using zx::carray;
using zx::contiguous_array;
using zx::has_shape;
namespace lt = zx::link_tree;

namespace {

using F64 = carray<double>;
using I8 = carray<std::int8_t>;

// A per-joint array must be two-dimensional with three columns; the ndim test comes first, so
// shape(1) is only read on a 2D array. Zero rows pass here.
bool is_path_array(const py::array& x) { return x.ndim() == 2 && x.shape(1) == 3; }

// A validated path and the call's own copy of its joint codes: every branch a
// sample takes is chosen by this copy, which no other thread can rewrite.
class ValidPath {
public:
    // validate_urdf_path: shapes, path lengths, joint codes (which give
    // n_active), the shape of q, finiteness, then the axes of the active joints.
    ValidPath(const F64& origin_xyz, const F64& origin_rpy, const F64& axis, const I8& joint_type,
              const F64& q) {
        // Shapes are checked before anything else, so the path-length comparison below only
        // compares the first dimension of arrays already known to be (n, 3) or (n,).
        if (!is_path_array(origin_xyz) || !is_path_array(origin_rpy) || !is_path_array(axis) ||
            joint_type.ndim() != 1) {
            throw py::value_error("URDF chain arrays have invalid shapes");
        }
        const py::ssize_t n = origin_xyz.shape(0);
        if (origin_rpy.shape(0) != n || axis.shape(0) != n || joint_type.shape(0) != n) {
            throw py::value_error("URDF chain arrays must have the same path length");
        }
        codes_.resize(static_cast<std::size_t>(n));
        // One int8 code is one byte, so n bytes copy the whole column; the guard keeps an empty
        // path from handing memcpy the possibly null data() of an empty vector.
        if (n > 0) std::memcpy(codes_.data(), joint_type.data(), static_cast<std::size_t>(n));
        std::int64_t active = 0;
        // Reading the copied codes as unsigned turns a negative int8 into a large value, so this
        // single upper-bound test also rejects negatives: a code of -1 is read as 255.
        for (std::uint8_t code : codes_) {
            if (code > lt::kPrismaticJoint) {
                throw py::value_error("URDF joint type codes must be 0, 1, or 2");
            }
            // n_active counts every non-fixed joint: a path of revolute, fixed, prismatic joints
            // gives active = 2, and q must then have two columns.
            if (code != lt::kFixedJoint) ++active;
        }
        // q needs at least one sample and one column per active joint; a path of only fixed joints
        // accepts q of shape (s, 0).
        if (q.ndim() != 2 || q.shape(0) < 1 || q.shape(1) != active) {
            throw py::value_error("q must have shape (n_samples, n_active_joints)");
        }
        // Finiteness is checked only after every shape test, so a caller with both a bad shape and
        // a NaN sees the shape error.
        zx::require_finite(origin_xyz, "origin_xyz");
        zx::require_finite(origin_rpy, "origin_rpy");
        zx::require_finite(axis, "axis");
        zx::require_finite(q, "q");
        const double* ax = axis.data();
        // Fixed joints are skipped, so their axis rows may hold any finite values, zero included.
        for (py::ssize_t j = 0; j < n; ++j) {
            if (codes_[static_cast<std::size_t>(j)] == lt::kFixedJoint) continue;
            const double* v = ax + 3 * j;
            const double norm = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
            // The negated comparison also rejects a NaN norm. The finiteness test catches finite
            // components whose squares overflow: an axis component of 1e200 gives a norm of
            // infinity.
            if (!(norm > 1e-12) || !zx::is_finite(norm)) {
                throw py::value_error("URDF joint axis must be a non-zero finite vector");
            }
        }
        // The joint codes come from codes_, the call's own copy; the other three pointers still
        // refer to the caller's arrays.
        path_ = {origin_xyz.data(), origin_rpy.data(), ax, codes_.data(),
                 static_cast<std::int64_t>(n), active};
        n_samples_ = static_cast<std::int64_t>(q.shape(0));
    }

    // path_ points into codes_: never copied or moved.
    ValidPath(const ValidPath&) = delete;
    ValidPath& operator=(const ValidPath&) = delete;

    const lt::UrdfPath& path() const { return path_; }
    std::int64_t n_path() const { return path_.n_path; }
    std::int64_t n_active() const { return path_.n_active; }
    std::int64_t n_samples() const { return n_samples_; }

    // Runs body(prepared, begin, end) over all samples with the lock released
    // (batch thread policy, work per sample `work`). The prepared path is built
    // once, after the release.
    template <class Body>
    void run(std::int64_t work, Body&& body) const {
        py::gil_scoped_release release;
        const lt::PreparedPath prepared(path_);
        // prepared is built once after the lock is released and shared by reference with every
        // block, so it must stay read-only while the blocks run.
        zx::parallel_for_rows(n_samples_, work, zx::kBatchPolicy,
                              [&](std::int64_t begin, std::int64_t end) {
                                  body(prepared, begin, end);
                              });
    }

private:
    std::vector<std::uint8_t> codes_;
    lt::UrdfPath path_;
    std::int64_t n_samples_ = 0;
};

// `base` or `tool`: optional_transform, then (when given) its 16 values finite.
zx::HomogeneousTransform finite_transform(const py::object& object, const char* name) {
    // The 16 values are checked only when an object was given; the None default from
    // optional_transform is not checked here.
    const zx::HomogeneousTransform t = zx::optional_transform(object, name);
    if (!object.is_none()) zx::require_finite(t.data(), 16, name);
    return t;
}

// ---- kinematics ---------------------------------------------------------------

using KinematicsRows = void (*)(const lt::KinematicsBatch&, std::int64_t, std::int64_t, double*);
using KinematicsShape = contiguous_array<double> (*)(const ValidPath&, bool has_tool);

contiguous_array<double> transform_shape(const ValidPath& p, bool) {
    return zx::new_result_array<double>({p.n_samples(), 4, 4});
}
// The point count comes from chain_polyline_points and depends on whether a tool is given, so
// has_tool must be known before allocation.
contiguous_array<double> polyline_shape(const ValidPath& p, bool has_tool) {
    return zx::new_result_array<double>(
        {p.n_samples(), zx::chain_polyline_points(p.n_path(), has_tool), 3});
}
// One 6 x n_active Jacobian per sample; with no active joints the last dimension is 0.
contiguous_array<double> jacobian_shape(const ValidPath& p, bool) {
    return zx::new_result_array<double>({p.n_samples(), 6, p.n_active()});
}

// The road shared by the three kinematics functions: validation, base then
// tool, result allocation, then the per-sample body over all rows (work
// n_path per sample) with the lock released.
template <KinematicsShape shape, KinematicsRows rows>
contiguous_array<double> batch_kinematics(const F64& origin_xyz, const F64& origin_rpy,
                                          const F64& axis, const I8& joint_type, const F64& q,
                                          const py::object& base, const py::object& tool) {
    // The order here fixes which error a caller sees first: path and q, then base, then tool.
    const ValidPath path(origin_xyz, origin_rpy, axis, joint_type, q);
    const zx::HomogeneousTransform base_t = finite_transform(base, "base");
    const zx::HomogeneousTransform tool_t = finite_transform(tool, "tool");
    const bool has_tool = !tool.is_none();
    // The result is allocated while the lock is still held, before run releases it.
    auto result = shape(path, has_tool);
    double* out = result.mutable_data();
    path.run(path.n_path(), [&](const lt::PreparedPath& prepared, std::int64_t begin,
                                std::int64_t end) {
        // Without a tool the batch carries nullptr instead of tool_t, consistent with has_tool
        // chosen for the polyline shape.
        const lt::KinematicsBatch batch{&prepared, q.data(), base_t.data(),
                                        has_tool ? tool_t.data() : nullptr};
        rows(batch, begin, end, out);
    });
    return result;
}

// ---- dynamics -----------------------------------------------------------------

// The path and its LinkMassModel: validate_urdf_path, then the shapes of
// masses, center_of_mass, inertias, qd and gravity, then their finiteness.
class DynamicsCall {
public:
    DynamicsCall(const F64& origin_xyz, const F64& origin_rpy, const F64& axis,
                 const I8& joint_type, const F64& masses, const F64& center_of_mass,
                 const F64& inertias, const F64& q, const F64& qd, const F64& gravity)
        : path_(origin_xyz, origin_rpy, axis, joint_type, q) {
        // Every per-link array is sized by n_path, fixed joints included, not by n_active.
        const py::ssize_t n = static_cast<py::ssize_t>(path_.n_path());
        if (!has_shape(masses, {n})) {
            throw py::value_error("masses must have shape (n_path_joints,)");
        }
        if (!has_shape(center_of_mass, {n, 3})) {
            throw py::value_error("center_of_mass must have shape (n_path_joints, 3)");
        }
        if (!has_shape(inertias, {n, 3, 3})) {
            throw py::value_error("inertias must have shape (n_path_joints, 3, 3)");
        }
        require_sample_shape(q, qd, "qd must have the same shape as q");
        if (!has_shape(gravity, {3})) throw py::value_error("gravity must have shape (3,)");
        zx::require_finite(masses, "masses");
        zx::require_finite(center_of_mass, "center_of_mass");
        zx::require_finite(inertias, "inertias");
        zx::require_finite(qd, "qd");
        zx::require_finite(gravity, "gravity");
        // model_ keeps pointers into the caller's arrays, which must therefore outlive the run.
        model_ = {masses.data(), center_of_mass.data(), inertias.data()};
        // gravity is copied into the call's own array, and the batch points at this copy.
        gravity_ = {gravity.data()[0], gravity.data()[1], gravity.data()[2]};
    }

    // A per-sample input with the shape of q, else `message`.
    static void require_sample_shape(const F64& q, const F64& x, const char* message) {
        // x must match q exactly: (n_samples, n_active).
        if (!has_shape(x, {q.shape(0), q.shape(1)})) throw py::value_error(message);
    }

    // Reading base is a separate step, so each entry point can finish its own checks (epsilon,
    // qdd) before base is converted.
    void read_base(const py::object& base) { base_ = finite_transform(base, "base"); }

    std::int64_t n_samples() const { return path_.n_samples(); }
    std::int64_t n_active() const { return path_.n_active(); }

    // Runs body(batch, begin, end) over all samples with the lock released,
    // work max(n_active, 1) * n_path per sample.
    template <class Body>
    void run(const F64& q, Body&& body) const {
        // The max keeps the per-sample work at least n_path when the path has no active joint,
        // instead of zero.
        const std::int64_t work =
            zx::work_product({std::max<std::int64_t>(path_.n_active(), 1), path_.n_path()});
        path_.run(work, [&](const lt::PreparedPath& prepared, std::int64_t begin,
                            std::int64_t end) {
            // base_ is the identity unless read_base replaced it.
            const lt::DynamicsBatch batch{&prepared, model_, q.data(), base_.data(),
                                          gravity_.data()};
            body(batch, begin, end);
        });
    }

private:
    ValidPath path_;
    zx::LinkMassModel model_;
    std::array<double, 3> gravity_{};
    zx::HomogeneousTransform base_ = zx::HomogeneousTransform::identity();
};

py::tuple spatial_dynamics_batch_urdf(const F64& origin_xyz, const F64& origin_rpy,
                                      const F64& axis, const I8& joint_type, const F64& masses,
                                      const F64& center_of_mass, const F64& inertias, const F64& q,
                                      const F64& qd, const F64& gravity, double epsilon,
                                      bool compute_coriolis, const py::object& base) {
    DynamicsCall call(origin_xyz, origin_rpy, axis, joint_type, masses, center_of_mass, inertias,
                      q, qd, gravity);
    // Written as a negated comparison so NaN is rejected as well; epsilon = 0 or -1e-6 fails. It
    // is checked after the array checks and before base.
    if (!zx::is_finite(epsilon) || !(epsilon > 0.0)) {
        throw py::value_error("epsilon must be a positive finite value");
    }
    call.read_base(base);
    const std::int64_t s = call.n_samples();
    const std::int64_t a = call.n_active();
    // All three results are allocated with the lock held; with a = 0 they have shapes (s, 0, 0),
    // (s, 0) and (s, 0).
    auto M = zx::new_result_array<double>({s, a, a});
    auto g = zx::new_result_array<double>({s, a});
    auto c = zx::new_result_array<double>({s, a});
    double* M_out = M.mutable_data();
    double* g_out = g.mutable_data();
    double* c_out = c.mutable_data();
    // vel points at sample 0 of qd; the row function offsets it by s * a for each sample.
    const double* vel = qd.data();
    call.run(q, [&](const lt::DynamicsBatch& b, std::int64_t begin, std::int64_t end) {
        lt::spatial_dynamics_rows(b, vel, epsilon, compute_coriolis, begin, end, M_out, g_out,
                                  c_out);
    });
    return py::make_tuple(M, g, c);
}

contiguous_array<double> inverse_dynamics_batch_urdf(
    const F64& origin_xyz, const F64& origin_rpy, const F64& axis, const I8& joint_type,
    const F64& masses, const F64& center_of_mass, const F64& inertias, const F64& q,
    const F64& qd, const F64& qdd, const F64& gravity, const py::object& base) {
    DynamicsCall call(origin_xyz, origin_rpy, axis, joint_type, masses, center_of_mass, inertias,
                      q, qd, gravity);
    // qdd gets the same shape and finiteness rules as qd, but only after every DynamicsCall check
    // has passed.
    DynamicsCall::require_sample_shape(q, qdd, "qdd must have the same shape as q");
    zx::require_finite(qdd, "qdd");
    call.read_base(base);
    auto tau = zx::new_result_array<double>({call.n_samples(), call.n_active()});
    double* out = tau.mutable_data();
    const double* vel = qd.data();
    const double* acc = qdd.data();
    call.run(q, [&](const lt::DynamicsBatch& b, std::int64_t begin, std::int64_t end) {
        lt::inverse_dynamics_rows(b, vel, acc, begin, end, out);
    });
    return tau;
}

}  // namespace

PYBIND11_MODULE(_link_tree_algebra, m) {
    m.doc() = "Accelerated general URDF spatial kinematics and dynamics.";
    // The four path arrays every function starts with.
#define ZX_PATH_ARGS \
    py::arg("origin_xyz"), py::arg("origin_rpy"), py::arg("axis"), py::arg("joint_type")
    // The three kinematics functions share one signature, so one helper binds each with the path
    // arguments, q, and base and tool defaulting to None.
    const auto kinematics = [&m](const char* name, auto function) {
        m.def(name, function, ZX_PATH_ARGS, py::arg("q"), py::arg("base") = py::none(),
              py::arg("tool") = py::none());
    };
    // Each template instance pairs a result-shape function with its row body; both are fixed at
    // compile time.
    kinematics("forward_kinematics_batch_urdf",
               &batch_kinematics<&transform_shape, &lt::forward_kinematics_rows>);
    kinematics("chain_positions_batch_urdf",
               &batch_kinematics<&polyline_shape, &lt::chain_positions_rows>);
    kinematics("geometric_jacobian_batch_urdf",
               &batch_kinematics<&jacobian_shape, &lt::geometric_jacobian_rows>);
    // With compute_coriolis left false, the third result is all zeros and epsilon is still
    // validated.
    m.def("spatial_dynamics_batch_urdf", &spatial_dynamics_batch_urdf, ZX_PATH_ARGS,
          py::arg("masses"), py::arg("center_of_mass"), py::arg("inertias"), py::arg("q"),
          py::arg("qd"), py::arg("gravity"), py::arg("epsilon") = 1e-06,
          py::arg("compute_coriolis") = false, py::arg("base") = py::none());
    m.def("inverse_dynamics_batch_urdf", &inverse_dynamics_batch_urdf, ZX_PATH_ARGS,
          py::arg("masses"), py::arg("center_of_mass"), py::arg("inertias"), py::arg("q"),
          py::arg("qd"), py::arg("qdd"), py::arg("gravity"), py::arg("base") = py::none());
#undef ZX_PATH_ARGS
}
