"""_clearance_probe: the four batched queries as Python sees them (registration,
checks in order, results and their ties, output buffers, threads, the lock)."""
import ctypes
import re
import threading
import time

import numpy as np
import pytest

import _clearance_probe as cp
from clearance_reference import random_obstacles, random_walks
from conftest import misaligned, readonly_zeros
from lock_probe import lockout_share
from race_helpers import same_bits

INF, NAN = np.inf, np.nan
FUNCTIONS = ["chain_clearance_batch", "chain_collision_free_batch",
             "chain_collision_summary_batch", "chain_collision_details_batch"]
OUTPUTS = [("minimum_clearance", np.float64, 1), ("collision", np.bool_, 1),
           ("closest_kind", np.int8, 1), ("closest_index", np.int64, 1),
           ("closest_obstacle_index", np.int64, 1), ("hit_count", np.int64, 1),
           ("hit_truncated", np.bool_, 1), ("hit_kind", np.int8, 2), ("hit_index", np.int64, 2),
           ("hit_obstacle_index", np.int64, 2), ("hit_clearance", np.float64, 2)]


def random_case(seed, n_samples=40, n_points=5, d=3, n_obstacles=10):
    rng = np.random.default_rng(seed)
    types, dims, params = random_obstacles(rng, n_obstacles, d)
    return random_walks(rng, n_samples, n_points, d, step=0.3), types, dims, params


def one_sphere(c=(0.0, 0.0, 0.0), r=1.0):
    return np.array([0], np.int8), np.array([3], np.int8), np.array([[*c, r, 0, 0, 0]])


def test_registration():
    assert cp.__doc__ == "Accelerated batched robot collision clearance."
    assert [n for n in vars(cp) if not n.startswith("__")] == FUNCTIONS
    p, (t, d, q) = np.zeros((1, 1, 3)), one_sphere()
    # every parameter by keyword, defaults as declared
    kw = dict(points=p, obstacle_types=t, obstacle_dims=d, obstacle_params=q)
    assert cp.chain_clearance_batch(**kw, link_radius=0.0, box_samples=25)[0] == -1.0
    assert cp.chain_collision_free_batch(**kw, clearance=0.0, link_radius=0.0, box_samples=25)[0] == 0
    assert len(cp.chain_collision_summary_batch(**kw, link_radius=0.0, box_samples=25)) == 5
    got = cp.chain_collision_details_batch(**kw, link_radius=0.0, box_samples=25, max_hits=0,
                                           **{name: None for name, _, _ in OUTPUTS})
    assert len(got) == 11 and got[7].shape == (1, 0)
    # clearance comes before link_radius; box_samples is the seventh argument
    doc = cp.chain_collision_free_batch.__doc__
    assert doc.index("clearance:") < doc.index("link_radius:") < doc.index("box_samples:")
    with pytest.raises(ValueError, match="box_samples must be at least 2"):
        cp.chain_collision_free_batch(p, t, d, q, 0.0, 0.0, 1)


def test_result_types():
    p, t, d, q = random_case(1, n_samples=6)
    assert cp.chain_clearance_batch(p, t, d, q).dtype == np.float64
    assert cp.chain_collision_free_batch(p, t, d, q).dtype == np.bool_
    got = cp.chain_collision_summary_batch(p, t, d, q)
    assert [a.dtype for a in got] == [np.float64, np.bool_, np.int8, np.int64, np.int64]
    got = cp.chain_collision_details_batch(p, t, d, q, max_hits=3)
    assert [a.dtype for a in got] == [dt for _, dt, _ in OUTPUTS]
    assert [a.shape for a in got] == [(6,)] * 7 + [(6, 3)] * 4


def test_sphere_surface_touch():
    p, (t, d, q) = np.array([[[1.0, 0.0, 0.0]]]), one_sphere()
    assert cp.chain_collision_free_batch(p, t, d, q, clearance=0.0)[0]
    m, col, kind, idx, obs = cp.chain_collision_summary_batch(p, t, d, q)
    assert (m[0], col[0], kind[0], idx[0], obs[0]) == (0.0, True, 1, 0, 0)
    details = cp.chain_collision_details_batch(p, t, d, q, max_hits=2)
    assert details[5][0] == 1 and details[1][0]
    assert [details[k][0, 0] for k in (7, 8, 9, 10)] == [1, 0, 0, 0.0]


def test_link_radius_adjusts_box_depth():
    t, d, q = np.array([1], np.int8), np.array([3], np.int8), np.array([[0, 0, 0, 2, 2, 2, 0.0]])
    p = np.array([[[0.5, 1.0, 1.0]]])
    assert cp.chain_clearance_batch(p, t, d, q, link_radius=0.1)[0] == pytest.approx(-0.6)
    assert cp.chain_collision_summary_batch(p, t, d, q, link_radius=0.1)[0][0] == pytest.approx(-0.6)


def test_ties_take_the_first_pair_in_visiting_order():
    # Two identical spheres; the point (1, 0, 0) and the segment starting at it
    # are at the same clearance 0.5 from each.
    t, d = np.zeros(2, np.int8), np.full(2, 3, np.int8)
    q = np.array([[0, 0, 0, 0.5, 0, 0, 0]] * 2, float)
    p = np.array([[[1.0, 0, 0], [2.0, 0, 0]]])
    m, _, kind, idx, obs = cp.chain_collision_summary_batch(p, t, d, q)
    assert (m[0], kind[0], idx[0], obs[0]) == (0.5, 1, 0, 0)
    # As contacts they are listed obstacle by obstacle, points before segments.
    got = cp.chain_collision_details_batch(p, t, d, q, link_radius=0.5, max_hits=8)
    assert got[5][0] == 4 and not got[6][0]
    assert got[7][0, :4].tolist() == [1, 2, 1, 2]
    assert got[8][0, :4].tolist() == [0, 0, 0, 0]
    assert got[9][0, :4].tolist() == [0, 0, 1, 1]
    assert got[10][0, :4].tolist() == [0.0] * 4
    assert got[7][0, 4:].tolist() == [0] * 4 and got[8][0, 4:].tolist() == [-1] * 4
    assert got[9][0, 4:].tolist() == [-1] * 4 and got[10][0, 4:].tolist() == [INF] * 4


def test_contacts_counted_per_element_and_truncated():
    t, d, q = one_sphere((5.0, 0.0, 0.0), 0.1)
    p = np.array([[[0.0, 0, 0], [5.0, 0, 0], [10.0, 0, 0]]] * 2)
    full = cp.chain_collision_details_batch(p, t, d, q, max_hits=5)
    assert full[5].tolist() == [3, 3] and not full[6].any()
    assert full[7][0].tolist() == [1, 2, 2, 0, 0]
    assert full[8][0].tolist() == [1, 0, 1, -1, -1]
    cut = cp.chain_collision_details_batch(p, t, d, q, max_hits=2)
    assert cut[5].tolist() == [3, 3] and cut[6].all()
    assert cut[8][1].tolist() == [1, 0]
    none = cp.chain_collision_details_batch(p, t, d, q, max_hits=0)
    assert none[7].shape == (2, 0) and none[5].tolist() == [3, 3] and none[6].all()
    assert none[1].all() and none[0].tolist() == [-0.1, -0.1]


@pytest.mark.parametrize("points, table", [
    (np.zeros((3, 4, 3)), (np.zeros(0, np.int8), np.zeros(0, np.int8), np.zeros((0, 7)))),
    (np.zeros((3, 0, 3)), one_sphere()),
    (np.zeros((3, 0, 1)), ([], [], np.zeros((0, 7)))),
])
def test_no_pairs(points, table):
    n = points.shape[0]
    assert cp.chain_clearance_batch(points, *table).tolist() == [INF] * n
    assert cp.chain_collision_free_batch(points, *table, clearance=5.0).tolist() == [True] * n
    got = cp.chain_collision_summary_batch(points, *table)
    assert [a.tolist() for a in got] == [[INF] * n, [False] * n, [0] * n, [-1] * n, [-1] * n]
    got = cp.chain_collision_details_batch(points, *table, max_hits=2)
    assert [a.tolist() for a in got[:7]] == [[INF] * n, [False] * n, [0] * n, [-1] * n,
                                             [-1] * n, [0] * n, [False] * n]
    assert [a.tolist() for a in got[7:]] == [[[0, 0]] * n, [[-1, -1]] * n, [[-1, -1]] * n,
                                             [[INF, INF]] * n]


def test_single_point_and_no_samples():
    t, d, q = one_sphere((3.0, 0, 0), 1.0)
    got = cp.chain_collision_summary_batch(np.zeros((2, 1, 3)), t, d, q)
    assert got[0].tolist() == [2.0, 2.0] and got[2].tolist() == [1, 1]
    empty = np.zeros((0, 5, 3))
    assert cp.chain_clearance_batch(empty, t, d, q).shape == (0,)
    assert cp.chain_collision_free_batch(empty, t, d, q).shape == (0,)
    assert all(a.shape == (0,) for a in cp.chain_collision_summary_batch(empty, t, d, q))
    got = cp.chain_collision_details_batch(empty, t, d, q, max_hits=4)
    assert [a.shape for a in got] == [(0,)] * 7 + [(0, 4)] * 4


def test_nan_never_counts():
    t, d, q = one_sphere()
    nan_chain = np.full((1, 3, 3), NAN)
    assert cp.chain_clearance_batch(nan_chain, t, d, q)[0] == INF
    assert cp.chain_collision_free_batch(nan_chain, t, d, q, clearance=100.0)[0]
    got = cp.chain_collision_details_batch(nan_chain, t, d, q, max_hits=1)
    assert (got[0][0], got[1][0], got[3][0], got[5][0]) == (INF, False, -1, 0)
    # one NaN point among valid ones: the others still count
    p = np.array([[[NAN, 0, 0], [0.5, 0, 0]]])
    got = cp.chain_collision_summary_batch(p, t, d, q)
    assert (got[0][0], got[2][0], got[3][0]) == (-0.5, 1, 1)
    # a NaN radius: no pair of that obstacle ever counts
    q_nan = q.copy()
    q_nan[0, 3] = NAN
    assert cp.chain_clearance_batch(p, t, d, q_nan)[0] == INF
    assert cp.chain_collision_free_batch(p, t, d, q_nan, clearance=1.0)[0]


def test_details_summary_and_clearance_agree():
    p, t, d, q = random_case(7, n_samples=200, n_obstacles=4)
    p[::17, 2] = NAN
    summary = cp.chain_collision_summary_batch(p, t, d, q, link_radius=0.08, box_samples=9)
    details = cp.chain_collision_details_batch(p, t, d, q, link_radius=0.08, box_samples=9,
                                               max_hits=3)
    for a, b in zip(summary, details[:5]):
        np.testing.assert_array_equal(a, b)
    assert summary[1].sum() > 20 and (~summary[1]).sum() > 20
    np.testing.assert_array_equal(
        cp.chain_clearance_batch(p, t, d, q, link_radius=0.08, box_samples=9), summary[0])
    for c0 in (0.0, 0.05, 0.2):
        np.testing.assert_array_equal(
            cp.chain_collision_free_batch(p, t, d, q, clearance=c0, link_radius=0.08,
                                          box_samples=9),
            summary[0] >= c0)


def test_negative_radius_never_shrinks_the_broad_phase():
    t = np.array([0, 0], np.int8)
    d = np.array([3, 3], np.int8)
    q = np.array([[2.5, 0, 0, 1, 0, 0, 0], [0, 0, 0, -1, 0, 0, 0]], float)
    p = np.zeros((1, 1, 3))
    assert cp.chain_clearance_batch(p, t, d, q)[0] == 1.0
    assert not cp.chain_collision_free_batch(p, t, d, q, clearance=1.2)[0]
    got = cp.chain_collision_summary_batch(p, t, d, q)
    assert (got[0][0], got[4][0]) == (1.0, 1)
    # a capsule with a negative radius, found behind a nearer one
    t2 = np.array([2, 2], np.int8)
    q2 = np.array([[2.5, 0, 0, 2.5, 0, 0, 1], [0, 0, 0, 0, 0, 0.5, -1]], float)
    assert cp.chain_clearance_batch(p, t2, d, q2)[0] == 1.0
    assert cp.chain_collision_details_batch(p, t2, d, q2)[4][0] == 1


def test_codes_narrow_under_forced_casting():
    p = np.array([[[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]])
    t, d, q = one_sphere((0, 3, 0), 1.0)
    ref = cp.chain_collision_summary_batch(p, t, d, q)
    for types, dims in [(np.array([256]), [3]), ([0.9], [3.7]), ([-0.9], np.array([259]))]:
        got = cp.chain_collision_summary_batch(p, types, dims, q)
        for a, b in zip(got, ref):
            np.testing.assert_array_equal(a, b)
    # numbers for the scalar parameters: integers for box_samples and max_hits, any number for radii
    assert cp.chain_clearance_batch(p, t, d, q, link_radius=1, box_samples=np.int64(3))[0] == 1.0
    with pytest.raises(TypeError):
        cp.chain_clearance_batch(p, t, d, q, box_samples=3.0)
    with pytest.raises(TypeError):
        cp.chain_collision_details_batch(p, t, d, q, max_hits=1.0)
    with pytest.raises(TypeError):
        cp.chain_clearance_batch(p, t, d, q, link_radius="0")


def test_misaligned_inputs_are_copied():
    p, t, d, q = random_case(3, n_samples=10)
    ref = cp.chain_collision_summary_batch(p, t, d, q)
    got = cp.chain_collision_summary_batch(misaligned(p), t, d, misaligned(q))
    for a, b in zip(got, ref):
        np.testing.assert_array_equal(a, b)


# ---- argument checks ---------------------------------------------------------

P = np.zeros((2, 3, 3))
T = np.array([0, 1], np.int8)
D = np.array([3, 2], np.int8)
Q = np.array([[0, 0, 0, 1, 0, 0, 0], [0, 0, 0, 1, 1, 0, 0]], float)
SHAPE = "points must have shape (n_samples, n_points, 1..3)"
MATCH = "obstacle types and dimensions must be matching 1D arrays"
PARAMS = "obstacle parameters must have shape (n_obstacles, 7)"
SAMPLES = "box_samples must be at least 2"
RADIUS = "link_radius must be a non-negative finite value"
BOTH = "clearance and link_radius must be non-negative finite values"
HITS = "max_hits must be non-negative"
CODE = "obstacle type must be 0, 1, or 2"
DIMS = "obstacle dimensions must fit inside points"


def call(fn, **change):
    kw = dict(points=P, obstacle_types=T, obstacle_dims=D, obstacle_params=Q) | change
    if fn != "chain_collision_free_batch":
        kw.pop("clearance", None)
    if fn != "chain_collision_details_batch":
        kw = {k: v for k, v in kw.items() if k != "max_hits" and k not in dict.fromkeys(
            name for name, _, _ in OUTPUTS)}
    return getattr(cp, fn)(**kw)


@pytest.mark.parametrize("change, message", [
    (dict(points=np.zeros((2, 3)), obstacle_types=np.zeros((2, 1))), SHAPE),
    (dict(points=np.zeros((2, 3, 4)), box_samples=1), SHAPE),
    (dict(points=np.zeros((2, 3, 0))), SHAPE),
    (dict(points=np.zeros((1, 2, 3, 1))), SHAPE),
    (dict(obstacle_types=np.zeros((2, 1)), obstacle_params=np.zeros((2, 6))), MATCH),
    (dict(obstacle_dims=np.array([3, 3, 3])), MATCH),
    (dict(obstacle_dims=np.int8(3)), MATCH),
    (dict(obstacle_params=np.zeros((2, 6)), box_samples=1), PARAMS),
    (dict(obstacle_params=np.zeros((2, 8))), PARAMS),
    (dict(obstacle_params=np.zeros((3, 7))), PARAMS),
    (dict(obstacle_params=np.zeros(14)), PARAMS),
    (dict(obstacle_types=[], obstacle_dims=[], obstacle_params=np.zeros((0, 6))), PARAMS),
    (dict(box_samples=1, link_radius=-1.0, clearance=NAN), SAMPLES),
    (dict(box_samples=-5, max_hits=-1), SAMPLES),
    (dict(link_radius=NAN, obstacle_types=[3, 3]), None),
    (dict(link_radius=-1.0, max_hits=-1), None),
    (dict(link_radius=INF), None),
    (dict(obstacle_types=[3, 0], obstacle_dims=[0, 3], minimum_clearance=1), CODE),
    (dict(obstacle_types=[0, 3], obstacle_dims=[0, 3]), DIMS),  # obstacle 0 first
    (dict(obstacle_types=[-1, 0]), CODE),
    (dict(obstacle_types=np.array([0, 128])), CODE),
    (dict(obstacle_dims=[3, 0], obstacle_types=[0, 1], hit_kind=1), DIMS),
    (dict(obstacle_dims=[4, 3]), DIMS),
    (dict(points=np.zeros((2, 3, 2)), hit_count=np.zeros(3, np.int64)), DIMS),
    (dict(obstacle_dims=[-1, 3]), DIMS),
])
@pytest.mark.parametrize("fn", FUNCTIONS)
def test_checks_in_order(fn, change, message):
    if message is None:
        message = BOTH if fn == "chain_collision_free_batch" else RADIUS
    with pytest.raises(ValueError, match=re.escape(message)):
        call(fn, **change)


@pytest.mark.parametrize("fn, change, message", [
    ("chain_collision_free_batch", dict(clearance=INF), BOTH),
    ("chain_collision_free_batch", dict(clearance=-1e-300, obstacle_types=[7, 7]), BOTH),
    ("chain_collision_free_batch", dict(clearance=NAN), BOTH),
    ("chain_collision_details_batch", dict(max_hits=-1, obstacle_types=[7, 7]), HITS),
    ("chain_collision_details_batch", dict(obstacle_types=[7, 7], hit_kind=np.zeros(2)), CODE),
    ("chain_collision_details_batch", dict(max_hits=-1, minimum_clearance=1), HITS),
])
def test_function_checks(fn, change, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(fn, **change)


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_negative_zero_radius_and_margin_pass(fn):
    call(fn, link_radius=-0.0, clearance=-0.0)


# ---- output buffers of chain_collision_details_batch ----------------------

N_S, HITS_N = 4, 3


def _shape(ndim):
    return (N_S,) if ndim == 1 else (N_S, HITS_N)


def _details(**outputs):
    p, t, d, q = random_case(11, n_samples=N_S)
    return cp.chain_collision_details_batch(p, t, d, q, link_radius=0.2, max_hits=HITS_N,
                                            **outputs)


_readonly = readonly_zeros


WRONG_DTYPE = {np.float64: np.float32, np.bool_: np.uint8, np.int8: np.uint8, np.int64: np.int32}


@pytest.mark.parametrize("bad", [
    lambda s, dt: np.zeros(s, WRONG_DTYPE[dt]),
    lambda s, dt: np.zeros(s, dt).tolist(),
    lambda s, dt: np.zeros(s[:-1] + (2 * s[-1],), dt)[..., ::2],
    lambda s, dt: np.zeros(s[::-1], dt).T if len(s) == 2 else np.zeros(2 * s[0], dt)[::2],
    _readonly,
    lambda s, dt: np.zeros(s, np.dtype(dt).newbyteorder(">")) if np.dtype(dt).itemsize > 1
    else np.zeros(s, np.float16),
])
@pytest.mark.parametrize("name, dtype, ndim", OUTPUTS)
def test_output_refused_forms(name, dtype, ndim, bad):
    with pytest.raises(ValueError,
                       match=re.escape(f"{name} must be a contiguous array with the expected dtype")):
        _details(**{name: bad(_shape(ndim), dtype)})


@pytest.mark.parametrize("name, dtype, ndim", OUTPUTS)
def test_output_dimension_and_shape_messages(name, dtype, ndim):
    shape = _shape(ndim)
    with pytest.raises(ValueError, match=re.escape(f"{name} has the wrong number of dimensions")):
        _details(**{name: np.zeros(shape + (1,), dtype)})
    for axis in range(ndim):
        wrong = list(shape)
        wrong[axis] += 1
        with pytest.raises(ValueError, match=re.escape(f"{name} has the wrong shape")):
            _details(**{name: np.zeros(wrong, dtype)})


def test_outputs_filled_in_place_and_returned():
    ref = _details()
    assert ref[5].sum() > 0
    given = {name: np.full(_shape(ndim), 7, dtype) for name, dtype, ndim in OUTPUTS}
    got = _details(**given)
    for (name, _, _), g, r in zip(OUTPUTS, got, ref):
        assert g is given[name]
        np.testing.assert_array_equal(g, r)
    # any subset, the others allocated
    half = {name: np.full(_shape(ndim), -3, dtype) for name, dtype, ndim in OUTPUTS[::2]}
    got = _details(**half)
    for (name, _, _), g, r in zip(OUTPUTS, got, ref):
        assert name not in half or g is half[name]
        np.testing.assert_array_equal(g, r)


def test_refused_output_leaves_earlier_ones_untouched():
    first = np.full(N_S, 7.0)
    kinds = np.full((N_S, HITS_N), 9, np.int8)
    with pytest.raises(ValueError, match=re.escape("hit_clearance has the wrong shape")):
        _details(minimum_clearance=first, hit_kind=kinds, hit_clearance=np.zeros((N_S, 4)))
    assert (first == 7.0).all() and (kinds == 9).all()


def test_overlapping_outputs_give_separate_results():
    ref = _details()
    # The same array for two outputs: written in parameter order, the later wins.
    shared = np.zeros(N_S, np.int64)
    got = _details(closest_index=shared, closest_obstacle_index=shared)
    np.testing.assert_array_equal(shared, ref[4])
    for k in (0, 1, 2, 5, 6, 7, 8, 9, 10):
        np.testing.assert_array_equal(got[k], ref[k])
    # hit_count inside the memory of hit_index
    slots = np.zeros((N_S, HITS_N), np.int64)
    got = _details(hit_count=slots.reshape(-1)[:N_S], hit_index=slots)
    np.testing.assert_array_equal(slots, ref[8])
    np.testing.assert_array_equal(got[6], ref[6])


def test_outputs_overlapping_the_points():
    p, t, d, q = random_case(12, n_samples=N_S, n_points=4)
    kw = dict(link_radius=0.2, max_hits=HITS_N)
    ref = cp.chain_collision_details_batch(p, t, d, q, **kw)
    buf = p.copy()
    got = cp.chain_collision_details_batch(buf, t, d, q, minimum_clearance=buf.reshape(-1)[:N_S],
                                           hit_clearance=buf.reshape(-1)[5:5 + N_S * HITS_N]
                                           .reshape(N_S, HITS_N), **kw)
    for k in range(11):
        np.testing.assert_array_equal(got[k], ref[k])
    # the obstacle table is read before any result is written
    qq = q.copy()
    got = cp.chain_collision_details_batch(
        p, t, d, qq, hit_clearance=qq.reshape(-1)[:N_S * HITS_N].reshape(N_S, HITS_N), **kw)
    for k in range(11):
        np.testing.assert_array_equal(got[k], ref[k])


def test_misaligned_output_is_filled():
    raw = np.zeros(N_S * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64)
    assert not out.flags.aligned
    got = _details(minimum_clearance=out)
    assert got[0] is out
    np.testing.assert_array_equal(out, _details()[0])


@pytest.mark.no_sanitizer
def test_hit_arrays_that_cannot_be_allocated():
    p, t, d, q = random_case(2, n_samples=4)
    with pytest.raises(MemoryError):
        cp.chain_collision_details_batch(p, t, d, q, max_hits=2**62)
    with pytest.raises(MemoryError):
        cp.chain_collision_details_batch(p, t, d, q, max_hits=2**40)


# ---- threads and the lock -----------------------------------------------------

def test_threaded_batch_equals_single_rows():
    p, t, d, q = random_case(21, n_samples=1000, n_points=8, n_obstacles=6)
    p[::37, 3] = NAN
    kw = dict(link_radius=0.05, box_samples=6)
    whole = [cp.chain_clearance_batch(p, t, d, q, **kw),
             cp.chain_collision_free_batch(p, t, d, q, clearance=0.02, **kw),
             *cp.chain_collision_summary_batch(p, t, d, q, **kw),
             *cp.chain_collision_details_batch(p, t, d, q, max_hits=3, **kw)]
    rows = [[] for _ in whole]
    for s in range(len(p)):
        one = p[s:s + 1]
        parts = [cp.chain_clearance_batch(one, t, d, q, **kw),
                 cp.chain_collision_free_batch(one, t, d, q, clearance=0.02, **kw),
                 *cp.chain_collision_summary_batch(one, t, d, q, **kw),
                 *cp.chain_collision_details_batch(one, t, d, q, max_hits=3, **kw)]
        for acc, part in zip(rows, parts):
            acc.append(part)
    for w, parts in zip(whole, rows):
        np.testing.assert_array_equal(w, np.concatenate(parts))
    assert whole[0].min() < 0 < np.nanmax(whole[0])


@pytest.mark.parametrize("name, kw", [
    pytest.param("chain_clearance_batch", {}, id="chain_clearance_batch"),
    pytest.param("chain_collision_free_batch", dict(clearance=1.0), id="chain_collision_free_batch"),
    pytest.param("chain_collision_summary_batch", {}, id="chain_collision_summary_batch"),
    pytest.param("chain_collision_details_batch", {}, id="chain_collision_details_batch"),
])
def test_interpreter_lock_released_during_the_computation(name, kw):
    # Three samples run serially on the calling thread, so only the lock
    # decides whether the other thread runs. Each chain runs diagonally
    # across its bounding box, which holds the box obstacle in a corner
    # 4.95 away from it: no obstacle is passed over and no pair breaks the
    # margin, so every query visits all pairs, finely sampled segments.
    t, d = np.array([1], np.int8), np.array([3], np.int8)
    q = np.array([[8, 8, -0.5, 9, 9, 0.5, 0.0]])
    p = np.zeros((3, 400, 3))
    p[:, :, 0] = np.linspace(0, 9, 400)
    p[:, :, 1] = np.linspace(9, 0, 400)

    fn = getattr(cp, name)
    elapsed, share = lockout_share(lambda: fn(p, t, d, q, box_samples=30000, **kw))
    assert share < 0.5, (elapsed, share)


def test_codes_rewritten_during_calls():
    # Another thread rewrites the caller's codes and counts without the lock
    # (ctypes releases it) while calls run: each call sees one consistent
    # table, valid or refused, and never reads past an obstacle row. The pause
    # after each valid write lets calls pass the checks; the next invalid
    # write then lands during their computation. Once the writer has stopped
    # on the valid codes, every call gives the bits of its call before.
    p, t, d, q = random_case(5, n_samples=3000, n_points=6, n_obstacles=8)
    good_t, good_d = t.copy(), d.copy()
    before = [getattr(cp, fn)(p, t, d, q) for fn in FUNCTIONS]
    bad_t = np.array([127, -1, 3, 2, 1, 0, 100, -128], np.int8)
    bad_d = np.array([127, -1, 0, 4, 3, 3, 100, -128], np.int8)
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            for src_t, src_d in ((bad_t, bad_d), (good_t, good_d)):
                ctypes.memmove(t.ctypes.data, src_t.ctypes.data, t.nbytes)
                ctypes.memmove(d.ctypes.data, src_d.ctypes.data, d.nbytes)
            time.sleep(0.0005)

    worker = threading.Thread(target=rewrite)
    worker.start()
    try:
        for _ in range(30):
            for fn in FUNCTIONS:
                try:
                    getattr(cp, fn)(p, t, d, q)
                except ValueError as e:
                    assert str(e) in (CODE, DIMS)
    finally:
        stop.set()
        worker.join()
    np.testing.assert_array_equal(t, good_t)
    np.testing.assert_array_equal(d, good_d)
    for fn, want in zip(FUNCTIONS, before):
        same_bits(getattr(cp, fn)(p, t, d, q), want)
