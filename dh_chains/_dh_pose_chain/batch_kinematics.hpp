// Per-sample kinematics bodies of _dh_pose_chain: each fills the result rows of
// a contiguous block of samples [begin, end). Pure C++, no Python.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/dh.hpp"
#include "common/scratch.hpp"

namespace zx::dh_pose {

// One batch: the chain, the joint values (n_samples x n, row-major), the base
// and the tool (null without a tool), shared read-only by every block.
struct DhBatch {
    const DhChain* chain;
    const double* q;
    const double* base;
    const double* tool;
};

// End transform of every sample: 16 values per sample.
inline void forward_kinematics_rows(const DhBatch& b, std::int64_t begin, std::int64_t end,
                                    double* out) {
    const std::int64_t n = b.chain->size();
    for (std::int64_t s = begin; s < end; ++s) {
        walk_dh_chain(*b.chain, b.q + s * n, b.base, b.tool, out + 16 * s);
    }
}

// Chain points of every sample: n + 1 + t points of 3 values per sample.
inline void chain_positions_rows(const DhBatch& b, std::int64_t begin, std::int64_t end,
                                 double* out) {
    const std::int64_t n = b.chain->size();
    const std::int64_t stride = 3 * chain_polyline_points(n, b.tool != nullptr);
    double E[16];
    DhWalkRecord record;
    for (std::int64_t s = begin; s < end; ++s) {
        record.points = out + s * stride;
        walk_dh_chain(*b.chain, b.q + s * n, b.base, b.tool, E, record);
    }
}

// GeometricJacobian of every sample: 6 x n values per sample. The origins and
// z axes of the frames in front of each joint live in scratch owned by the
// block (zero-filled, n x 3 each).
inline void geometric_jacobian_rows(const DhBatch& b, std::int64_t begin, std::int64_t end,
                                    double* out) {
    const std::int64_t n = b.chain->size();
    const std::size_t frame_values = checked_elements({n, 3});
    ScratchArray<double> origins(frame_values), z_axes(frame_values);
    std::fill(origins.data(), origins.data() + frame_values, 0.0);
    std::fill(z_axes.data(), z_axes.data() + frame_values, 0.0);
    double E[16];
    DhWalkRecord record;
    record.origins = origins.data();
    record.z_axes = z_axes.data();
    for (std::int64_t s = begin; s < end; ++s) {
        walk_dh_chain(*b.chain, b.q + s * n, b.base, b.tool, E, record);
        dh_geometric_jacobian(*b.chain, origins.data(), z_axes.data(), E, out + s * 6 * n);
    }
}

}  // namespace zx::dh_pose
