import numpy as np

MODULE = "_clearance_probe"
OUTPUT_NAMES = ("minimum_clearance", "collision", "closest_kind", "closest_index",
                "closest_obstacle_index", "hit_count", "hit_truncated", "hit_kind", "hit_index",
                "hit_obstacle_index", "hit_clearance")
WRITES = {"chain_collision_details_batch": set(OUTPUT_NAMES)}
# Obstacle type codes select the geometry and dimension counts how many
# coordinates are read.
INDEX_ARRAYS = {name: {"obstacle_types", "obstacle_dims"} for name in (
    "chain_clearance_batch", "chain_collision_free_batch", "chain_collision_summary_batch",
    "chain_collision_details_batch")}
# Samples per box segment and hit slots per chain: huge values legitimately ask
# for huge work or memory.
UNBOUNDED = {"chain_clearance_batch": {"box_samples"},
             "chain_collision_free_batch": {"box_samples"},
             "chain_collision_summary_batch": {"box_samples"},
             "chain_collision_details_batch": {"box_samples", "max_hits"}}


def templates():
    """One small valid call per registered function: name -> (args tuple, kwargs dict)."""
    rng = np.random.default_rng(0)
    points = np.cumsum(rng.normal(0.0, 0.3, (4, 5, 3)), axis=1)
    types = np.array([0, 1, 2, 0], dtype=np.int8)
    dims = np.array([3, 2, 3, 1], dtype=np.int8)
    params = np.array([[0.2, 0.1, 0.0, 0.4, 0.0, 0.0, 0.0],
                       [-0.5, -0.5, 0.0, 0.0, 0.3, 0.0, 0.0],
                       [0.0, 0.5, -0.2, 0.3, 0.8, 0.4, 0.15],
                       [0.7, 0.0, 0.0, 0.2, 0.0, 0.0, 0.0]])
    table = (points, types, dims, params)
    n, hits = points.shape[0], 3
    outputs = {
        "minimum_clearance": np.zeros(n), "collision": np.zeros(n, np.bool_),
        "closest_kind": np.zeros(n, np.int8), "closest_index": np.zeros(n, np.int64),
        "closest_obstacle_index": np.zeros(n, np.int64), "hit_count": np.zeros(n, np.int64),
        "hit_truncated": np.zeros(n, np.bool_), "hit_kind": np.zeros((n, hits), np.int8),
        "hit_index": np.zeros((n, hits), np.int64),
        "hit_obstacle_index": np.zeros((n, hits), np.int64),
        "hit_clearance": np.zeros((n, hits)),
    }
    return {
        "chain_clearance_batch": (table, {"link_radius": 0.05, "box_samples": 5}),
        "chain_collision_free_batch": (table, {"clearance": 0.1, "link_radius": 0.05,
                                               "box_samples": 5}),
        "chain_collision_summary_batch": (table, {"link_radius": 0.05, "box_samples": 5}),
        "chain_collision_details_batch": (table, {"link_radius": 0.05, "box_samples": 5,
                                                  "max_hits": hits, **outputs}),
    }
