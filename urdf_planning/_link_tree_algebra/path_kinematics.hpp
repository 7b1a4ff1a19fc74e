// Per-sample kinematics bodies of _link_tree_algebra: each fills the result rows
// of a contiguous block of samples [begin, end). Pure C++, no Python.
#pragma once

#include <cstdint>

#include "common/dh.hpp"
#include "common/scratch.hpp"
#include "common/transform4.hpp"
#include "urdf_planning/_link_tree_algebra/urdf_path.hpp"

namespace zx::link_tree {

// One batch: the prepared path, the joint values (n_samples x n_active,
// row-major), the base and the tool (null without a tool), shared read-only by
// every block.
struct KinematicsBatch {
    const PreparedPath* path;
    const double* q;
    const double* base;
    const double* tool;
};

// End transform of every sample: 16 values per sample. No frame list.
inline void forward_kinematics_rows(const KinematicsBatch& b, std::int64_t begin, std::int64_t end,
                                    double* out) {
    const std::int64_t a = b.path->n_active();
    for (std::int64_t s = begin; s < end; ++s) {
        walk_urdf_path(*b.path, b.q + s * a, b.base, b.tool, out + 16 * s);
    }
}

// Chain points of every sample (the origins of F_0 .. F_p and, with a tool,
// of F_(p+1)), written straight into the result rows.
inline void chain_positions_rows(const KinematicsBatch& b, std::int64_t begin, std::int64_t end,
                                 double* out) {
    const std::int64_t a = b.path->n_active();
    const std::int64_t stride = 3 * chain_polyline_points(b.path->n_path(), b.tool != nullptr);
    double E[16];
    UrdfWalkRecord record;
    for (std::int64_t s = begin; s < end; ++s) {
        record.points = out + s * stride;
        walk_urdf_path(*b.path, b.q + s * a, b.base, b.tool, E, record);
    }
}

// GeometricJacobian of every sample: 6 x n_active values per sample. The joint
// origins and world axes (3 values per active joint each) are scratch owned by
// the block.
inline void geometric_jacobian_rows(const KinematicsBatch& b, std::int64_t begin, std::int64_t end,
                                    double* out) {
    const std::int64_t a = b.path->n_active();
    const std::size_t values = checked_elements({a, 3});
    ScratchArray<double> origins(values), axes(values);
    UrdfWalkRecord record;
    record.origins = origins.data();
    record.axes = axes.data();
    const std::uint8_t* revolute = b.path->revolute_flags();
    double E[16];
    double pe[3];
    for (std::int64_t s = begin; s < end; ++s) {
        walk_urdf_path(*b.path, b.q + s * a, b.base, b.tool, E, record);
        mat4_origin(E, pe);
        double* J = out + s * 6 * a;
        for (std::int64_t i = 0; i < a; ++i) {
            geometric_jacobian_column(revolute[i] != 0, axes.data() + 3 * i,
                                      origins.data() + 3 * i, pe, J, i, a);
        }
    }
}

}  // namespace zx::link_tree
