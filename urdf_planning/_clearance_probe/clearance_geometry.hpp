// Clearance geometry of _clearance_probe: signed clearance of a point and of a
// segment to a sphere, an axis-aligned box or a capsule described in its first k
// coordinates, and the axis-aligned bounding boxes the batched queries use to
// pass over obstacles that cannot matter. Pure inline C++ over runs of
// consecutive float64 values: no allocation, no state, no locks, so any number
// of worker threads may call it at once.
//
// Two rules hold throughout. Every sum over coordinates (a squared length or a
// dot product) starts at 0.0 and adds its terms in coordinate order 0, 1, 2;
// every distance is the square root of such a sum. Clamping to [0, 1] takes
// x > 1 to 1, then keeps x only when x > 0 (so NaN becomes 0).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zx::clearance {

// ObstacleKind codes and the columns of an obstacle row (7 values):
//   sphere  (0): centre c in 0-2, radius r in 3;
//   box     (1): minimum corner lo in 0-2, maximum corner hi in 3-5;
//   capsule (2): end points A in 0-2 and B in 3-5, radius r in 6.
inline constexpr std::int8_t kSphere = 0;
inline constexpr std::int8_t kBox = 1;
inline constexpr std::int8_t kCapsule = 2;
inline constexpr int kObstacleColumns = 7;

// Threshold on squared lengths and on the determinant in the capsule test.
inline constexpr double kCapsuleEpsilon = 1e-12;

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

inline double clamp_unit(double x) {
    if (x > 1.0) x = 1.0;
    return x > 0.0 ? x : 0.0;
}

// Sum of squares of the first k entries, from 0.0 in coordinate order.
inline double squared_norm(const double* v, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) s = s + v[i] * v[i];
    return s;
}

// Dot product of the first k entries, x_i * y_i summed from 0.0 in order.
inline double dot(const double* x, const double* y, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) s = s + x[i] * y[i];
    return s;
}

// Euclidean distance from p to the closed segment [a, b] over k coordinates.
// A segment of squared length exactly 0 is the point a; a NaN length projects.
inline double point_segment_distance(const double* p, const double* a, const double* b, int k) {
    double u[3], w[3];
    for (int i = 0; i < k; ++i) {
        u[i] = b[i] - a[i];
        w[i] = p[i] - a[i];
    }
    const double L = squared_norm(u, k);
    if (L == 0.0) return std::sqrt(squared_norm(w, k));
    const double t = clamp_unit(dot(w, u, k) / L);
    double s = 0.0;
    for (int i = 0; i < k; ++i) {
        const double e = w[i] - t * u[i];
        s = s + e * e;
    }
    return std::sqrt(s);
}

// Signed clearance of p to a sphere: distance to the centre minus r.
inline double sphere_point_clearance(const double* p, const double* row, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) {
        const double e = p[i] - row[i];
        s = s + e * e;
    }
    return std::sqrt(s) - row[3];
}

// Signed clearance of p to a box: the Euclidean distance to it from outside;
// from inside (both faces inclusive) minus the depth to the nearest face, so a
// point on a face gives -0.0.
inline double box_point_clearance(const double* p, const double* row, int k) {
    const double* lo = row;
    const double* hi = row + 3;
    bool inside = true;
    double depth = kInfinity;
    double outside = 0.0;
    for (int i = 0; i < k; ++i) {
        double e = lo[i] - p[i];
        const double above = p[i] - hi[i];
        if (above > e) e = above;
        if (0.0 > e) e = 0.0;  // NaN stays NaN
        outside = outside + e * e;
        inside = inside && lo[i] <= p[i] && p[i] <= hi[i];
        const double from_lo = p[i] - lo[i];
        const double to_hi = hi[i] - p[i];
        const double v = to_hi < from_lo ? to_hi : from_lo;
        if (v < depth) depth = v;
    }
    return inside ? -depth : std::sqrt(outside);
}

// Signed clearance of p to a capsule: distance to its axis [A, B] minus r.
inline double capsule_point_clearance(const double* p, const double* row, int k) {
    return point_segment_distance(p, row, row + 3, k) - row[6];
}

// Signed clearance of the point p to the obstacle `row` of the given kind
// (0 sphere, 1 box, any other code capsule) over its first k coordinates.
inline double point_obstacle_clearance(const double* p, const double* row, std::int8_t kind,
                                       int k) {
    if (kind == kSphere) return sphere_point_clearance(p, row, k);
    if (kind == kBox) return box_point_clearance(p, row, k);
    return capsule_point_clearance(p, row, k);
}

// Signed clearance of the segment [a, b] to a sphere: the distance from the
// centre to the segment minus r.
inline double sphere_segment_clearance(const double* a, const double* b, const double* row,
                                       int k) {
    return point_segment_distance(row, a, b, k) - row[3];
}

// Signed clearance of the segment [a, b] to a capsule: the distance between the
// closest points of the segment and the capsule axis [A, B], minus r.
inline double capsule_segment_clearance(const double* a, const double* b, const double* row,
                                        int k) {
    const double* A = row;
    const double* B = row + 3;
    double u[3], v[3], w[3];
    for (int i = 0; i < k; ++i) {
        u[i] = b[i] - a[i];
        v[i] = B[i] - A[i];
        w[i] = a[i] - A[i];
    }
    const double uu = squared_norm(u, k);
    const double vv = squared_norm(v, k);
    const double vw = dot(v, w, k);
    double distance;
    if (uu <= kCapsuleEpsilon && vv <= kCapsuleEpsilon) {
        distance = std::sqrt(squared_norm(w, k));
    } else {
        double s, t;
        if (uu <= kCapsuleEpsilon) {
            s = 0.0;
            t = clamp_unit(vw / vv);
        } else {
            const double uw = dot(u, w, k);
            if (vv <= kCapsuleEpsilon) {
                t = 0.0;
                s = clamp_unit(-uw / uu);
            } else {
                const double uv = dot(v, u, k);
                const double D = vv * uu - uv * uv;
                s = D <= kCapsuleEpsilon ? 0.0 : clamp_unit((uv * vw - uw * vv) / D);
                t = (uv * s + vw) / vv;
                if (t < 0.0) {
                    t = 0.0;
                    s = clamp_unit(-uw / uu);
                } else if (t > 1.0) {
                    t = 1.0;
                    s = clamp_unit((uv - uw) / uu);
                }
            }
        }
        double sum = 0.0;
        for (int i = 0; i < k; ++i) {
            const double diff = (s * u[i] + w[i]) - t * v[i];
            sum = sum + diff * diff;
        }
        distance = std::sqrt(sum);
    }
    return distance - row[6];
}

// Sampled (not exact) clearance of the segment [a, b] to an obstacle, as the
// smallest point clearance over `samples` evenly spaced points a .. b; ties
// keep the earlier sample and NaN samples are ignored. A segment that crosses
// a thin box between two samples is not seen. Needs samples >= 2; fewer gives
// +inf.
inline double sampled_segment_clearance(const double* a, const double* b, const double* row,
                                        std::int8_t kind, int k, std::int64_t samples) {
    double best = kInfinity;
    if (samples <= 0) return best;
    const double last = static_cast<double>(samples - 1);
    double q[3];
    for (std::int64_t j = 0; j < samples; ++j) {
        const double tau = static_cast<double>(j) / last;
        for (int i = 0; i < k; ++i) q[i] = (b[i] - a[i]) * tau + a[i];
        const double c = point_obstacle_clearance(q, row, kind, k);
        if (c < best) best = c;
    }
    return best;
}

// Signed clearance of the segment [a, b] to the obstacle `row` (0 sphere,
// 2 capsule, any other code the sampled box) over its first k coordinates.
inline double segment_obstacle_clearance(const double* a, const double* b, const double* row,
                                         std::int8_t kind, int k, std::int64_t box_samples) {
    if (kind == kSphere) return sphere_segment_clearance(a, b, row, k);
    if (kind == kCapsule) return capsule_segment_clearance(a, b, row, k);
    return sampled_segment_clearance(a, b, row, kind, k, box_samples);
}

// Euclidean gap between a first box (a_lo, a_hi) and a second (b_lo, b_hi)
// over k coordinates; touching or overlapping extents give 0 in that axis.
inline double aabb_gap(const double* a_lo, const double* a_hi, const double* b_lo,
                       const double* b_hi, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) {
        double g = 0.0;
        if (b_lo[i] > a_hi[i]) {
            g = b_lo[i] - a_hi[i];
        } else if (a_lo[i] > b_hi[i]) {
            g = a_lo[i] - b_hi[i];
        }
        s = s + g * g;
    }
    return std::sqrt(s);
}

// Bounding box of n_points >= 1 points of d coordinates (rows of d values):
// starts at the first point; a later point lowers lo when lo > p and raises hi
// when p > hi, so NaN coordinates of later points never enter.
inline void points_aabb(const double* points, std::int64_t n_points, int d, double* lo,
                        double* hi) {
    for (int i = 0; i < d; ++i) lo[i] = hi[i] = points[i];
    for (std::int64_t j = 1; j < n_points; ++j) {
        const double* p = points + j * d;
        for (int i = 0; i < d; ++i) {
            if (lo[i] > p[i]) lo[i] = p[i];
            if (p[i] > hi[i]) hi[i] = p[i];
        }
    }
}

// The obstacle box table: lo and hi hold n_obstacles rows of 3 entries, zero
// filled, of which the first k of row o are set. A box is copied as it is
// (an inverted box stays inverted); a sphere or capsule widens by its radius,
// taken as 0 when it is not positive so that a negative radius never shrinks
// the box below the obstacle's clearance surface.
inline void obstacle_aabbs(const std::int8_t* types, const std::int8_t* dims,
                           const double* params, std::int64_t n_obstacles, double* lo,
                           double* hi) {
    for (std::int64_t o = 0; o < n_obstacles; ++o) {
        const double* row = params + o * kObstacleColumns;
        double* l = lo + o * 3;
        double* h = hi + o * 3;
        const int k = dims[o];
        for (int i = 0; i < 3; ++i) l[i] = h[i] = 0.0;
        if (types[o] == kBox) {
            for (int i = 0; i < k; ++i) {
                l[i] = row[i];
                h[i] = row[3 + i];
            }
        } else if (types[o] == kSphere) {
            const double r = row[3] > 0.0 ? row[3] : 0.0;
            for (int i = 0; i < k; ++i) {
                l[i] = row[i] - r;
                h[i] = row[i] + r;
            }
        } else {
            const double r = row[6] > 0.0 ? row[6] : 0.0;
            for (int i = 0; i < k; ++i) {
                const double A = row[i];
                const double B = row[3 + i];
                l[i] = (B < A ? B : A) - r;
                h[i] = (B > A ? B : A) + r;
            }
        }
    }
}

}  // namespace zx::clearance
