"""_clearance_probe: signed clearance of chain points and segments to spheres,
boxes and capsules, against a brute-force NumPy reference and closed forms."""
import math

import numpy as np
import pytest

import _clearance_probe as cp
from clearance_reference import (contacts, pair_clearances, random_obstacles, random_walks,
                                 summary)

SPHERE, BOX, CAPSULE = 0, 1, 2


def table(*obstacles):
    """Obstacle table from (kind, k, columns...) tuples; unused columns hold
    garbage that must never be read."""
    types = np.array([o[0] for o in obstacles], np.int8)
    dims = np.array([o[1] for o in obstacles], np.int8)
    params = np.full((len(obstacles), 7), 1e300)
    for i, o in enumerate(obstacles):
        params[i, :len(o) - 2] = o[2:]
    return types, dims, params


GARBAGE = -1e300  # in the coordinate entries past k: never read


def _triple(x):
    return (*x, *[GARBAGE] * (3 - len(x)))


def sphere(c, r, k=3):
    return (SPHERE, k, *_triple(c), r)


def box(lo, hi, k=3):
    return (BOX, k, *_triple(lo), *_triple(hi))


def capsule(A, B, r, k=3):
    return (CAPSULE, k, *_triple(A), *_triple(B), r)


def minimum(points, *obstacles, **kw):
    """The summary minimum of one chain (a list of points)."""
    return cp.chain_collision_summary_batch(np.array([points], float), *table(*obstacles), **kw)[0][0]


BOX_123 = box((-1, -2, -3), (1, 2, 3))


@pytest.mark.parametrize("point, expect", [
    ((0, 0, 0), -1.0),                      # centre: depth to the nearest face
    ((0.5, -1.9, 0.0), -0.1 + 0.0),         # nearest face in the second axis
    ((2, 3, 4), math.sqrt(3.0)),            # outside near a corner
    ((0, 5, 0), 3.0),                       # outside one face
])
def test_box_point_clearance(point, expect):
    assert minimum([point], BOX_123) == pytest.approx(expect, abs=1e-15)


@pytest.mark.parametrize("point", [(1, 0, 0), (0, -2, 1), (0.5, 1, 3), (-1, -2, -3)])
def test_point_on_a_box_face_is_negative_zero(point):
    m = minimum([point], BOX_123)
    assert m == 0.0 and math.copysign(1.0, m) < 0
    # -0.0 is a contact (<= 0) but no violation of a zero margin (< 0).
    p = np.array([[point]], float)
    assert cp.chain_collision_summary_batch(p, *table(BOX_123))[1][0]
    assert cp.chain_collision_free_batch(p, *table(BOX_123))[0]
    assert cp.chain_collision_details_batch(p, *table(BOX_123))[5][0] == 1


def test_zero_width_box_contains_only_its_plane():
    flat = box((0.5, -1, -1), (0.5, 1, 1))
    m = minimum([(0.5, 0.2, 0.3)], flat)
    assert m == 0.0 and math.copysign(1.0, m) < 0
    assert minimum([(0.5 + 1e-12, 0.2, 0.3)], flat) > 0
    assert minimum([(0.4, 0.2, 0.3)], flat) == pytest.approx(0.1)


def test_inverted_box_is_never_inside():
    inverted = box((1, 1, 1), (-1, -1, -1))
    # e = max(lo - p, p - hi) = 1 in every axis for the origin
    assert minimum([(0, 0, 0)], inverted) == pytest.approx(math.sqrt(3.0))


def test_sphere_point_inside():
    assert minimum([(0.5, 0, 0)], sphere((0, 0, 0), 2.0)) == -1.5


@pytest.mark.parametrize("chain", [
    [(0.3, 0.2, -0.1)],
    [(0.3, 0.2, -0.1), (-0.5, 1.0, 0.4)],
    [(3, 0, 0), (-3, 0.5, 0.1)],
])
def test_capsule_with_equal_ends_is_a_sphere(chain):
    c, r = (0.1, 0.2, 0.3), 0.7
    p = np.array([chain], float)
    caps = pair_clearances(p, *table(capsule(c, c, r)))
    np.testing.assert_allclose(cp.chain_clearance_batch(p, *table(capsule(c, c, r))),
                               cp.chain_clearance_batch(p, *table(sphere(c, r))), rtol=1e-14)
    np.testing.assert_allclose(caps, pair_clearances(p, *table(sphere(c, r))), rtol=1e-14)


def test_degenerate_chain_segments_against_a_capsule():
    caps = capsule((0, 0, 1), (2, 0, 1), 0.25)
    # Squared length 1e-14 <= 1e-12: the segment is its first end (0.5, 0, 0).
    m = minimum([(0.5, 0, 0), (0.5 + 1e-7, 0, 0)], caps)
    assert m == pytest.approx(0.75, abs=1e-15)
    # Both degenerate: the distance between the chain end a and the capsule end A.
    point_caps = capsule((0, 0, 1), (0, 0, 1 + 1e-7), 0.0)
    seg = cp.chain_collision_details_batch(np.array([[(3, 4, 1), (3, 4, 1 - 1e-7)]]),
                                           *table(point_caps), max_hits=0)
    assert seg[0][0] == 5.0


@pytest.mark.parametrize("offset, expect", [
    (0.0, 1.0),     # overlapping extents: distance between the lines
    (2.5, math.hypot(1.0, 0.5)),   # disjoint extents: end to end
    (-1.5, math.hypot(1.0, 0.5)),
])
def test_parallel_segments(offset, expect):
    caps = capsule((0, 0, 0), (2, 0, 0), 0.0)
    chain = [(offset, 1, 0), (offset + 1, 1, 0)]
    p = np.array([chain], float)
    # points see the capsule too; the segment (index 0, kind 2) is the one checked
    c = pair_clearances(p, *table(caps))[0, 0, 2]
    assert c == pytest.approx(expect, rel=1e-14)
    got = cp.chain_collision_details_batch(p, *table(caps), max_hits=0)
    assert got[0][0] == pytest.approx(min(expect, pair_clearances(p, *table(caps))[0, 0].min()))


def test_segment_against_sphere():
    s = sphere((1, 1, 0), 0.5)
    # zero length: distance from the centre to a
    assert minimum([(0, 0, 0), (0, 0, 0)], s) == pytest.approx(math.sqrt(2) - 0.5)
    # the projection onto the segment
    assert minimum([(-1, 0, 0), (3, 0, 0)], s) == pytest.approx(0.5)
    # nearly degenerate (squared length 1e-20, not 0): still projected, so the
    # result is that of the closest point of the tiny segment
    tiny = [(1.0, 0.0, 0.0), (1.0 + 1e-10, 0.0, 0.0)]
    assert minimum(tiny, s) == pytest.approx(0.5, abs=1e-9)


@pytest.mark.parametrize("samples, crossed", [(2, False), (3, True), (4, False), (5, True)])
def test_thin_box_between_samples(samples, crossed):
    thin = box((0.49, -1, -1), (0.51, 1, 1))
    chain = np.array([[(0, 0, 0), (1, 0, 0)]], float)
    m = cp.chain_clearance_batch(chain, *table(thin), box_samples=samples)[0]
    # the ends are 0.49 away; a sample at x = 0.5 sits inside at depth 0.01
    if crossed:
        assert m == pytest.approx(-0.01)
    else:
        assert m > 0.0


def test_sampled_box_takes_product_then_sum():
    b = box((0.0, -1.0, -1.0), (10.0, 1.0, 1.0), k=3)
    a_pt, b_pt = (0.1, 0.3, 0.7), (0.1 + 1e-3, 0.3, 0.7)
    p = np.array([[a_pt, b_pt]])
    ref = pair_clearances(p, *table(b), box_samples=7)
    got = cp.chain_collision_summary_batch(p, *table(b), box_samples=7)[0]
    assert got[0] == ref[0].min()


def test_k_selects_leading_coordinates():
    far = (3.0, 100.0, -50.0)
    # k = 1: an interval along the first axis
    assert minimum([far], sphere((0.0,), 1.0, k=1)) == 2.0
    assert minimum([far], box((-1.0,), (1.0,), k=1)) == 2.0
    # k = 2 among three coordinates: an infinite cylinder along the third axis
    assert minimum([(3.0, 4.0, 1000.0)], sphere((0.0, 0.0), 1.0, k=2)) == 4.0
    assert minimum([(3.0, 4.0, 1000.0)], capsule((0.0, 0.0), (0.0, 0.0), 1.0, k=2)) == 4.0
    # points of one coordinate
    p1 = np.array([[[2.0], [5.0]]])
    assert cp.chain_clearance_batch(p1, *table(sphere((3.5,), 0.5, k=1)))[0] == -0.5


@pytest.mark.parametrize("d", [1, 2, 3])
@pytest.mark.parametrize("seed", [0, 1])
def test_against_brute_force(d, seed):
    rng = np.random.default_rng(100 * d + seed)
    types, dims, params = random_obstacles(rng, 12, d)
    points = random_walks(rng, 60, 6, d, step=0.3)
    bs, lr = int(rng.integers(2, 12)), 0.05
    ref = summary(points, types, dims, params, lr, bs)
    got = cp.chain_collision_summary_batch(points, types, dims, params, link_radius=lr,
                                           box_samples=bs)
    for g, r in zip(got, ref):
        np.testing.assert_array_equal(g, r)
    np.testing.assert_array_equal(
        cp.chain_clearance_batch(points, types, dims, params, link_radius=lr, box_samples=bs),
        ref[0])
    for margin in (0.0, 0.1, 0.3):
        np.testing.assert_array_equal(
            cp.chain_collision_free_batch(points, types, dims, params, clearance=margin,
                                          link_radius=lr, box_samples=bs),
            ref[0] >= margin)
    details = cp.chain_collision_details_batch(points, types, dims, params, link_radius=lr,
                                               box_samples=bs, max_hits=4)
    for g, r in zip(details[:5], ref):
        if g.dtype == bool:
            continue  # collision means "has a contact" here
        np.testing.assert_array_equal(g, r)
    lists = contacts(points, types, dims, params, lr, bs)
    np.testing.assert_array_equal(details[1], [len(c) > 0 for c in lists])
    np.testing.assert_array_equal(details[5], [len(c) for c in lists])
    np.testing.assert_array_equal(details[6], [len(c) > 4 for c in lists])
    assert details[5].sum() > 20  # the data do produce contacts
    for s, cs in enumerate(lists):
        for h in range(4):
            slot = tuple(details[7 + f][s, h] for f in range(4))
            expect = cs[h] if h < len(cs) else (0, -1, -1, np.inf)
            assert slot == expect


def test_minimum_on_the_last_obstacle_behind_pruned_ones():
    chain = [(0, 0, 0), (1, 0, 0), (1, 1, 0)]
    obstacles = [sphere((6, 0, 0), 0.5)]                                  # 4.5 away
    obstacles += [sphere((0, 20 + i, 0), 1.0) for i in range(6)]          # far: passed over
    obstacles += [box((5, 5, 5), (6, 6, 6)), capsule((9, 9, 9), (9, 9, 12), 0.1)]
    obstacles += [capsule((1, 2.5, -1), (1, 2.5, 1), 0.25)]               # 1.25 away, last
    p = np.array([chain], float)
    got = cp.chain_collision_summary_batch(p, *table(*obstacles))
    assert got[0][0] == 1.25
    assert (got[2][0], got[3][0], got[4][0]) == (1, 2, len(obstacles) - 1)
    assert cp.chain_clearance_batch(p, *table(*obstacles))[0] == 1.25
    # at link_radius 1.25 the last point and the segment ending at it both touch
    assert cp.chain_collision_details_batch(p, *table(*obstacles), link_radius=1.25)[5][0] == 2
    assert not cp.chain_collision_free_batch(p, *table(*obstacles), clearance=1.2,
                                             link_radius=0.1)[0]
