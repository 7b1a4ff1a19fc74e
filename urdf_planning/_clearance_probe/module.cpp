// _clearance_probe: clearance and collision tests of batched chain polylines
// against one table of spheres, boxes and capsules. Binding layer: conversion,
// checks in order, the obstacle table, result and output buffers, lock release,
// batch threading.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/checks.hpp"
#include "common/finite.hpp"
#include "common/parallel.hpp"
#include "common/pyarray.hpp"
#include "urdf_planning/_clearance_probe/batch_queries.hpp"

namespace py = pybind11;
using zx::carray;
using zx::contiguous_array;
namespace cl = zx::clearance;

namespace {

using F64 = carray<double>;
using I8 = carray<std::int8_t>;

// What every function does with the chain points and the obstacle table before
// its own checks: the shape checks and box_samples, in order; then, once the
// function's value checks have passed, read_obstacles().
class ClearanceCall {
public:
    // Only the shapes and box_samples are checked here, and only references are kept, so each
    // function can run its own value checks before read_obstacles(). A shape error is therefore
    // always raised before a value error. The references stay valid because the arrays are
    // parameters of the function that owns this object.
    ClearanceCall(const F64& points, const I8& obstacle_types, const I8& obstacle_dims,
                  const F64& obstacle_params, std::int64_t box_samples)
        : points_(points), types_(obstacle_types), dims_(obstacle_dims), params_(obstacle_params) {
        // The last axis is limited to 1..3 because the geometry works in fixed three-entry scratch
        // arrays (u[3], w[3], q[3]) and three-entry row fields. Zero samples or zero points pass
        // this check.
        if (points.ndim() != 3 || points.shape(2) < 1 || points.shape(2) > 3) {
            throw py::value_error("points must have shape (n_samples, n_points, 1..3)");
        }
        // A table with zero obstacles passes, and every query then runs against an empty obstacle
        // list.
        if (obstacle_types.ndim() != 1 || obstacle_dims.ndim() != 1 ||
            obstacle_types.shape(0) != obstacle_dims.shape(0)) {
            throw py::value_error("obstacle types and dimensions must be matching 1D arrays");
        }
        // The obstacle count comes from the types array. The parameter table must match it in rows
        // and have exactly kObstacleColumns (7) columns, the width of a capsule row, the widest
        // kind.
        n_obstacles_ = static_cast<std::int64_t>(obstacle_types.shape(0));
        if (obstacle_params.ndim() != 2 || obstacle_params.shape(0) != obstacle_types.shape(0) ||
            obstacle_params.shape(1) != cl::kObstacleColumns) {
            throw py::value_error("obstacle parameters must have shape (n_obstacles, 7)");
        }
        // The sampled box test places its points at j / (samples - 1). At least two samples are
        // needed so that both ends a and b are tested and the divisor is never zero.
        if (box_samples < 2) throw py::value_error("box_samples must be at least 2");
        // chain_ is filled only after every shape check has passed. It holds the points pointer,
        // the three extents of points and box_samples, and both n_samples() and run() read it.
        chain_ = {points.data(), static_cast<std::int64_t>(points.shape(0)),
                  static_cast<std::int64_t>(points.shape(1)), static_cast<int>(points.shape(2)),
                  box_samples};
    }

    std::int64_t n_samples() const { return chain_.n_samples; }

    // The obstacle table from one read of the caller's arrays: codes, counts and
    // parameters are copied first, every later step (the code and count checks,
    // the boxes, the computation) uses only the copies, so another thread
    // rewriting the caller's arrays cannot steer a branch or a coordinate count.
    void read_obstacles() {
        // n_obstacles_ comes from an array shape, so it is never negative and the conversion keeps
        // its value.
        const std::size_t n = static_cast<std::size_t>(n_obstacles_);
        kinds_.resize(n);
        dims_copy_.resize(n);
        params_copy_.resize(n * cl::kObstacleColumns);
        // The copies are skipped for an empty table because an empty vector's data() may be null,
        // and memcpy with a null pointer is undefined even for zero bytes.
        if (n > 0) {
            // Codes and counts are one byte each, so n bytes copy n entries.
            std::memcpy(kinds_.data(), types_.data(), n);
            std::memcpy(dims_copy_.data(), dims_.data(), n);
            std::memcpy(params_copy_.data(), params_.data(),
                        n * cl::kObstacleColumns * sizeof(double));
        }
        // The checks read the copies, so the values that pass are exactly the values the boxes and
        // the queries use.
        for (std::size_t o = 0; o < n; ++o) {
            // Read as an unsigned byte: negative codes count as large.
            if (static_cast<std::uint8_t>(kinds_[o]) > 2) {
                throw py::value_error("obstacle type must be 0, 1, or 2");
            }
            // Each obstacle must use between 1 and d coordinates. Its k therefore never exceeds
            // the width of a chain point or the three entries of a centre or a corner.
            if (dims_copy_[o] < 1 || dims_copy_[o] > chain_.d) {
                throw py::value_error("obstacle dimensions must fit inside points");
            }
        }
        // assign() resizes and zero-fills both tables, and obstacle_aabbs then writes the first k
        // entries of each row. Entries past k stay 0.
        lo_.assign(n * 3, 0.0);
        hi_.assign(n * 3, 0.0);
        cl::obstacle_aabbs(kinds_.data(), dims_copy_.data(), params_copy_.data(), n_obstacles_,
                           lo_.data(), hi_.data());
        // obstacles_ points into the member vectors. It is valid only while this object lives and
        // the vectors are not resized, so read_obstacles() must come before run(); until then
        // run() would see the empty default table.
        obstacles_ = {n_obstacles_, kinds_.data(), dims_copy_.data(), params_copy_.data(),
                      lo_.data(), hi_.data()};
    }

    // Where to write the result held by `out`: in place, or private storage when
    // it shares memory with the chain points or with one of `others` (the
    // obstacle table is a private copy already).
    template <class T>
    zx::OutputTarget<T> target(const contiguous_array<T>& out,
                               std::initializer_list<const py::array*> others) const {
        // The chain points are always checked for overlap. `out` is left out by address so that no
        // output is compared against itself.
        std::vector<const py::array*> inputs{&points_};
        for (const py::array* o : others) {
            if (o != &out) inputs.push_back(o);
        }
        return zx::OutputTarget<T>(out, inputs);
    }

    // Runs body(chain, obstacles, begin, end) over every sample with the lock
    // released: batch thread policy, work (2 n_points - 1) n_obstacles per
    // sample (saturating; below 1, as without points, runs serially).
    template <class Body>
    void run(Body&& body) const {
        // For example, 10 points and 4 obstacles give (2 * 10 - 1) * 4 = 76 per sample. With zero
        // points the first factor is -1.
        const std::int64_t work =
            zx::work_product({2 * chain_.n_points - 1, n_obstacles_});
        // The worker lambda captures these references and body, so no worker touches the call
        // object's Python-facing members.
        const cl::ChainBatch& chain = chain_;
        const cl::ObstacleTable& obstacles = obstacles_;
        // The lock stays released until run() returns. The result arrays are therefore created
        // before run() and handed to Python only after it, and body receives only raw pointers.
        py::gil_scoped_release release;
        zx::parallel_for_rows(chain.n_samples, work, zx::kBatchPolicy,
                              [&](std::int64_t begin, std::int64_t end) {
                                  // Each chunk covers its own sample rows [begin, end), so threads
                                  // write disjoint rows of every output.
                                  body(chain, obstacles, begin, end);
                              });
    }

private:
    const F64& points_;
    const I8& types_;
    const I8& dims_;
    const F64& params_;
    std::int64_t n_obstacles_ = 0;
    cl::ChainBatch chain_{};
    std::vector<std::int8_t> kinds_;
    std::vector<std::int8_t> dims_copy_;
    std::vector<double> params_copy_;
    std::vector<double> lo_;
    std::vector<double> hi_;
    cl::ObstacleTable obstacles_{};
};

// Zero, the default, is allowed. NaN and infinities fail is_finite and are rejected like a
// negative radius.
void require_link_radius(double link_radius) {
    if (!zx::is_finite(link_radius) || link_radius < 0.0) {
        throw py::value_error("link_radius must be a non-negative finite value");
    }
}

contiguous_array<double> chain_clearance_batch(const F64& points, const I8& obstacle_types,
                                               const I8& obstacle_dims,
                                               const F64& obstacle_params, double link_radius,
                                               std::int64_t box_samples) {
    // The checks run in a fixed order: shapes and box_samples, then link_radius, then obstacle
    // codes and counts.
    ClearanceCall call(points, obstacle_types, obstacle_dims, obstacle_params, box_samples);
    require_link_radius(link_radius);
    call.read_obstacles();
    // The result is one double per sample. clearance_rows writes it through the raw pointer for
    // the rows of its chunk.
    auto result = zx::new_result_array<double>({call.n_samples()});
    double* out = result.mutable_data();
    call.run([&](const cl::ChainBatch& c, const cl::ObstacleTable& o, std::int64_t begin,
                 std::int64_t end) { cl::clearance_rows(c, o, link_radius, begin, end, out); });
    return result;
}

contiguous_array<bool> chain_collision_free_batch(const F64& points, const I8& obstacle_types,
                                                  const I8& obstacle_dims,
                                                  const F64& obstacle_params, double clearance,
                                                  double link_radius, std::int64_t box_samples) {
    ClearanceCall call(points, obstacle_types, obstacle_dims, obstacle_params, box_samples);
    // NaN in either value fails is_finite, so it is rejected here rather than slipping past the `<
    // 0.0` tests, which are false for NaN.
    if (!zx::is_finite(clearance) || !zx::is_finite(link_radius) || clearance < 0.0 ||
        link_radius < 0.0) {
        throw py::value_error("clearance and link_radius must be non-negative finite values");
    }
    call.read_obstacles();
    // The result is one flag per sample, written by collision_free_rows for the rows of its chunk.
    auto result = zx::new_result_array<bool>({call.n_samples()});
    bool* out = result.mutable_data();
    call.run([&](const cl::ChainBatch& c, const cl::ObstacleTable& o, std::int64_t begin,
                 std::int64_t end) {
        cl::collision_free_rows(c, o, clearance, link_radius, begin, end, out);
    });
    return result;
}

py::tuple chain_collision_summary_batch(const F64& points, const I8& obstacle_types,
                                        const I8& obstacle_dims, const F64& obstacle_params,
                                        double link_radius, std::int64_t box_samples) {
    ClearanceCall call(points, obstacle_types, obstacle_dims, obstacle_params, box_samples);
    require_link_radius(link_radius);
    call.read_obstacles();
    const std::int64_t n = call.n_samples();
    auto minimum = zx::new_result_array<double>({n});
    // All five result arrays are freshly allocated with length n_samples, so none overlaps the
    // points or another output and no private copy is needed.
    auto collision = zx::new_result_array<bool>({n});
    auto kind = zx::new_result_array<std::int8_t>({n});
    auto index = zx::new_result_array<std::int64_t>({n});
    auto obstacle = zx::new_result_array<std::int64_t>({n});
    const cl::SummaryOutputs out{minimum.mutable_data(), collision.mutable_data(),
                                 kind.mutable_data(), index.mutable_data(),
                                 obstacle.mutable_data()};
    call.run([&](const cl::ChainBatch& c, const cl::ObstacleTable& o, std::int64_t begin,
                 std::int64_t end) { cl::summary_rows(c, o, link_radius, begin, end, out); });
    // The tuple order follows the order of the SummaryOutputs pointers.
    return py::make_tuple(minimum, collision, kind, index, obstacle);
}

py::tuple chain_collision_details_batch(
    const F64& points, const I8& obstacle_types, const I8& obstacle_dims,
    const F64& obstacle_params, double link_radius, std::int64_t box_samples,
    std::int64_t max_hits, const py::object& minimum_clearance, const py::object& collision,
    const py::object& closest_kind, const py::object& closest_index,
    const py::object& closest_obstacle_index, const py::object& hit_count,
    const py::object& hit_truncated, const py::object& hit_kind, const py::object& hit_index,
    const py::object& hit_obstacle_index, const py::object& hit_clearance) {
    ClearanceCall call(points, obstacle_types, obstacle_dims, obstacle_params, box_samples);
    require_link_radius(link_radius);
    // max_hits of 0 is allowed; the per-hit outputs then have shape (n_samples, 0).
    if (max_hits < 0) throw py::value_error("max_hits must be non-negative");
    call.read_obstacles();

    // The eleven outputs in parameter order, each by the output buffer rule; the
    // first refusal raises before anything is written.
    const std::int64_t n = call.n_samples();
    const auto& msg = zx::kTypedOutputMessages;
    auto o_minimum = zx::output_array<double>(minimum_clearance, {n}, "minimum_clearance", msg);
    auto o_collision = zx::output_array<bool>(collision, {n}, "collision", msg);
    auto o_kind = zx::output_array<std::int8_t>(closest_kind, {n}, "closest_kind", msg);
    auto o_index = zx::output_array<std::int64_t>(closest_index, {n}, "closest_index", msg);
    auto o_obstacle = zx::output_array<std::int64_t>(closest_obstacle_index, {n},
                                                     "closest_obstacle_index", msg);
    auto o_count = zx::output_array<std::int64_t>(hit_count, {n}, "hit_count", msg);
    auto o_truncated = zx::output_array<bool>(hit_truncated, {n}, "hit_truncated", msg);
    // The hit outputs hold max_hits slots per sample row, one row per sample.
    auto o_hit_kind = zx::output_array<std::int8_t>(hit_kind, {n, max_hits}, "hit_kind", msg);
    auto o_hit_index = zx::output_array<std::int64_t>(hit_index, {n, max_hits}, "hit_index", msg);
    auto o_hit_obstacle = zx::output_array<std::int64_t>(hit_obstacle_index, {n, max_hits},
                                                         "hit_obstacle_index", msg);
    auto o_hit_clearance =
        zx::output_array<double>(hit_clearance, {n, max_hits}, "hit_clearance", msg);

    // An output that overlaps the points or another output is computed into
    // private storage and copied at the end, in parameter order, so the results
    // equal those for separate buffers.
    const std::initializer_list<const py::array*> all = {
        &o_minimum, &o_collision, &o_kind,      &o_index,        &o_obstacle,     &o_count,
        &o_truncated, &o_hit_kind, &o_hit_index, &o_hit_obstacle, &o_hit_clearance};
    // Every target receives the whole list, and target() drops the entry that is its own output.
    auto t_minimum = call.target(o_minimum, all);
    auto t_collision = call.target(o_collision, all);
    auto t_kind = call.target(o_kind, all);
    auto t_index = call.target(o_index, all);
    auto t_obstacle = call.target(o_obstacle, all);
    auto t_count = call.target(o_count, all);
    auto t_truncated = call.target(o_truncated, all);
    auto t_hit_kind = call.target(o_hit_kind, all);
    auto t_hit_index = call.target(o_hit_index, all);
    auto t_hit_obstacle = call.target(o_hit_obstacle, all);
    auto t_hit_clearance = call.target(o_hit_clearance, all);
    // The first five pointers are grouped in the same order as the summary outputs, followed by
    // the six hit pointers. All of them point at target storage, not necessarily at the caller's
    // arrays.
    const cl::DetailsOutputs out{
        {t_minimum.data(), t_collision.data(), t_kind.data(), t_index.data(), t_obstacle.data()},
        t_count.data(),
        t_truncated.data(),
        t_hit_kind.data(),
        t_hit_index.data(),
        t_hit_obstacle.data(),
        t_hit_clearance.data()};
    call.run([&](const cl::ChainBatch& c, const cl::ObstacleTable& o, std::int64_t begin,
                 std::int64_t end) {
        cl::details_rows(c, o, link_radius, max_hits, begin, end, out);
    });
    // The commits run only after run() has returned, so every worker has finished and the lock is
    // held again.
    t_minimum.commit();
    t_collision.commit();
    t_kind.commit();
    t_index.commit();
    t_obstacle.commit();
    t_count.commit();
    t_truncated.commit();
    t_hit_kind.commit();
    t_hit_index.commit();
    t_hit_obstacle.commit();
    t_hit_clearance.commit();
    // The returned tuple holds the output arrays, which are the caller's buffers when given. It
    // does not hold the private storage.
    return py::make_tuple(o_minimum, o_collision, o_kind, o_index, o_obstacle, o_count,
                          o_truncated, o_hit_kind, o_hit_index, o_hit_obstacle, o_hit_clearance);
}

}  // namespace

PYBIND11_MODULE(_clearance_probe, m) {
    m.doc() = "Accelerated batched robot collision clearance.";
// The macro supplies the four shared leading keyword names so that every function accepts them in
// the same order, positionally or by keyword. It is undefined right after the last use.
#define ZX_OBSTACLE_ARGS                                                                \
    py::arg("points"), py::arg("obstacle_types"), py::arg("obstacle_dims"),             \
        py::arg("obstacle_params")
    // link_radius defaults to 0 and box_samples to 25, which meets the at-least-2 rule.
    m.def("chain_clearance_batch", &chain_clearance_batch, ZX_OBSTACLE_ARGS,
          py::arg("link_radius") = 0.0, py::arg("box_samples") = 25);
    m.def("chain_collision_free_batch", &chain_collision_free_batch, ZX_OBSTACLE_ARGS,
          py::arg("clearance") = 0.0, py::arg("link_radius") = 0.0, py::arg("box_samples") = 25);
    m.def("chain_collision_summary_batch", &chain_collision_summary_batch, ZX_OBSTACLE_ARGS,
          py::arg("link_radius") = 0.0, py::arg("box_samples") = 25);
    // Each output buffer defaults to None and is passed to output_array with its own name.
    m.def("chain_collision_details_batch", &chain_collision_details_batch, ZX_OBSTACLE_ARGS,
          py::arg("link_radius") = 0.0, py::arg("box_samples") = 25, py::arg("max_hits") = 0,
          py::arg("minimum_clearance") = py::none(), py::arg("collision") = py::none(),
          py::arg("closest_kind") = py::none(), py::arg("closest_index") = py::none(),
          py::arg("closest_obstacle_index") = py::none(), py::arg("hit_count") = py::none(),
          py::arg("hit_truncated") = py::none(), py::arg("hit_kind") = py::none(),
          py::arg("hit_index") = py::none(), py::arg("hit_obstacle_index") = py::none(),
          py::arg("hit_clearance") = py::none());
#undef ZX_OBSTACLE_ARGS
}
