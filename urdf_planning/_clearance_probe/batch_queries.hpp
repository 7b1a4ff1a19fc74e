// Per-sample bodies of the four batched chain queries of _clearance_probe. A
// sample is a polyline of n_points points of d coordinates; its elements are
// its points and the segments between consecutive points. Each body visits the
// pairs (element, obstacle) in a fixed order, obstacles in index order and
// within one obstacle all points then all segments, which fixes every tie and
// the order of the contact list. An obstacle is passed over when the gap
// between the sample's bounding box and the obstacle's shows that none of its
// pairs can change the answer; each query states its own test. Pure C++, no
// Python; every body writes only the rows of its own samples.
#pragma once

#include <cstdint>

#include "urdf_planning/_clearance_probe/clearance_geometry.hpp"

namespace zx::clearance {

// ChainElementKind codes.
inline constexpr std::int8_t kNoElement = 0;
inline constexpr std::int8_t kChainPoint = 1;
inline constexpr std::int8_t kChainSegment = 2;

// The obstacle table of one call: kinds, coordinate counts (1 .. d) and rows of
// 7 parameters, with the bounding boxes built from them (3 entries per row).
// The binding layer fills it from private copies of the caller's arrays before
// any worker starts; the workers only read it.
struct ObstacleTable {
    std::int64_t count;
    const std::int8_t* kinds;
    const std::int8_t* dims;
    const double* params;
    const double* lo;
    const double* hi;
};

// The chain points of every sample: n_samples x n_points x d values.
struct ChainBatch {
    const double* points;
    std::int64_t n_samples;
    std::int64_t n_points;
    int d;
    std::int64_t box_samples;
};

// Visits the pairs of sample s in order. For each obstacle, `query.pass_over(w)`
// with w the gap between the chain box and the obstacle box over the
// obstacle's k coordinates decides whether its pairs are skipped; each pair's
// clearance goes to `query.pair(kind, index, obstacle, c)`, and a false return
// ends the sample. A sample without points has no pair, nor has any sample
// when the table has no obstacle: then the chain box is not even built.
template <class Query>
inline void visit_sample(const ChainBatch& chain, const ObstacleTable& obstacles, std::int64_t s,
                         Query& query) {
    const std::int64_t n_points = chain.n_points;
    if (n_points < 1 || obstacles.count < 1) return;
    const int d = chain.d;
    const double* P = chain.points + s * n_points * d;
    double chain_lo[3], chain_hi[3];
    points_aabb(P, n_points, d, chain_lo, chain_hi);
    for (std::int64_t o = 0; o < obstacles.count; ++o) {
        const std::int8_t kind = obstacles.kinds[o];
        const int k = obstacles.dims[o];
        const double* row = obstacles.params + o * kObstacleColumns;
        const double w = aabb_gap(chain_lo, chain_hi, obstacles.lo + o * 3, obstacles.hi + o * 3, k);
        if (query.pass_over(w)) continue;
        for (std::int64_t j = 0; j < n_points; ++j) {
            if (!query.pair(kChainPoint, j, o, point_obstacle_clearance(P + j * d, row, kind, k))) {
                return;
            }
        }
        for (std::int64_t j = 0; j + 1 < n_points; ++j) {
            const double c = segment_obstacle_clearance(P + j * d, P + (j + 1) * d, row, kind, k,
                                                        chain.box_samples);
            if (!query.pair(kChainSegment, j, o, c)) return;
        }
    }
}

// Smallest raw pair clearance; an obstacle is passed over when its gap is
// positive and not below the best so far.
struct ClearanceQuery {
    double best = kInfinity;

    bool pass_over(double w) const { return w > 0.0 && w >= best; }
    bool pair(std::int8_t, std::int64_t, std::int64_t, double c) {
        if (c < best) best = c;
        return true;
    }
};

// Whether every adjusted pair clearance keeps the margin: the first pair whose
// adjusted clearance is strictly below `clearance` ends the sample (equality
// and NaN are no violation).
struct FreeQuery {
    double clearance;
    double link_radius;
    bool free = true;

    bool pass_over(double w) const { return (w - link_radius) > clearance; }
    bool pair(std::int8_t, std::int64_t, std::int64_t, double c) {
        if (clearance > (c - link_radius)) {
            free = false;
            return false;
        }
        return true;
    }
};

// The smallest adjusted clearance and the first pair in visiting order that
// attains it (only a strictly smaller value replaces the best, so NaN never
// wins). With no pair: (+inf, kind 0, index -1, obstacle -1).
struct SummaryRecord {
    double best = kInfinity;
    std::int8_t kind = kNoElement;
    std::int64_t index = -1;
    std::int64_t obstacle = -1;

    void update(std::int8_t element, std::int64_t j, std::int64_t o, double a) {
        if (a < best) {
            best = a;
            kind = element;
            index = j;
            obstacle = o;
        }
    }
};

struct SummaryQuery : SummaryRecord {
    double link_radius;

    explicit SummaryQuery(double lr) : link_radius(lr) {}
    bool pass_over(double w) const {
        const double a = w - link_radius;
        return a > 0.0 && a >= best;
    }
    bool pair(std::int8_t element, std::int64_t j, std::int64_t o, double c) {
        update(element, j, o, c - link_radius);
        return true;
    }
};

// The summary plus the contacts (adjusted clearance <= 0; -0.0 counts, NaN does
// not) in visiting order: the first `max_hits` fill the sample's slots, the
// count keeps growing past them and sets `truncated`. An obstacle is passed
// over only when none of its pairs can be a contact or a new best.
struct DetailsQuery : SummaryRecord {
    double link_radius;
    std::int64_t max_hits;
    std::int8_t* hit_kind;        // the sample's max_hits slots
    std::int64_t* hit_index;
    std::int64_t* hit_obstacle;
    double* hit_clearance;
    std::int64_t count = 0;
    bool truncated = false;

    bool pass_over(double w) const { return w > link_radius && (w - link_radius) >= best; }
    bool pair(std::int8_t element, std::int64_t j, std::int64_t o, double c) {
        const double a = c - link_radius;
        update(element, j, o, a);
        if (a <= 0.0) {
            if (count < max_hits) {
                hit_kind[count] = element;
                hit_index[count] = j;
                hit_obstacle[count] = o;
                hit_clearance[count] = a;
            } else {
                truncated = true;
            }
            ++count;
        }
        return true;
    }
};

// ---- row bodies over samples [begin, end) -----------------------------------

inline void clearance_rows(const ChainBatch& chain, const ObstacleTable& obstacles,
                           double link_radius, std::int64_t begin, std::int64_t end, double* out) {
    for (std::int64_t s = begin; s < end; ++s) {
        ClearanceQuery q;
        visit_sample(chain, obstacles, s, q);
        out[s] = q.best != kInfinity ? q.best - link_radius : kInfinity;
    }
}

inline void collision_free_rows(const ChainBatch& chain, const ObstacleTable& obstacles,
                                double clearance, double link_radius, std::int64_t begin,
                                std::int64_t end, bool* out) {
    for (std::int64_t s = begin; s < end; ++s) {
        FreeQuery q{clearance, link_radius};
        visit_sample(chain, obstacles, s, q);
        out[s] = q.free;
    }
}

// Where the five summary arrays go (one entry per sample).
struct SummaryOutputs {
    double* minimum_clearance;
    bool* collision;
    std::int8_t* closest_kind;
    std::int64_t* closest_index;
    std::int64_t* closest_obstacle_index;

    void write(std::int64_t s, const SummaryRecord& r, bool collides) const {
        minimum_clearance[s] = r.best;
        collision[s] = collides;
        closest_kind[s] = r.kind;
        closest_index[s] = r.index;
        closest_obstacle_index[s] = r.obstacle;
    }
};

inline void summary_rows(const ChainBatch& chain, const ObstacleTable& obstacles,
                         double link_radius, std::int64_t begin, std::int64_t end,
                         const SummaryOutputs& out) {
    for (std::int64_t s = begin; s < end; ++s) {
        SummaryQuery q(link_radius);
        visit_sample(chain, obstacles, s, q);
        out.write(s, q, q.best <= 0.0);
    }
}

// The summary plus the contact counters and the (n_samples, max_hits) slots.
struct DetailsOutputs {
    SummaryOutputs summary;
    std::int64_t* hit_count;
    bool* hit_truncated;
    std::int8_t* hit_kind;
    std::int64_t* hit_index;
    std::int64_t* hit_obstacle_index;
    double* hit_clearance;
};

inline void details_rows(const ChainBatch& chain, const ObstacleTable& obstacles,
                         double link_radius, std::int64_t max_hits, std::int64_t begin,
                         std::int64_t end, const DetailsOutputs& out) {
    for (std::int64_t s = begin; s < end; ++s) {
        const std::int64_t slot0 = s * max_hits;
        DetailsQuery q;
        q.link_radius = link_radius;
        q.max_hits = max_hits;
        q.hit_kind = out.hit_kind + slot0;
        q.hit_index = out.hit_index + slot0;
        q.hit_obstacle = out.hit_obstacle_index + slot0;
        q.hit_clearance = out.hit_clearance + slot0;
        for (std::int64_t h = 0; h < max_hits; ++h) {
            q.hit_kind[h] = kNoElement;
            q.hit_index[h] = -1;
            q.hit_obstacle[h] = -1;
            q.hit_clearance[h] = kInfinity;
        }
        visit_sample(chain, obstacles, s, q);
        out.summary.write(s, q, q.count > 0);
        out.hit_count[s] = q.count;
        out.hit_truncated[s] = q.truncated;
    }
}

}  // namespace zx::clearance
