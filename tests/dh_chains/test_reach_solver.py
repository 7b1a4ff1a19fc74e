"""_reach_solver: batch position inverse kinematics by damped least squares."""
import math
import re

import numpy as np
import pytest

from conftest import misaligned
from lock_probe import lockout_share

import _dh_pose_chain as dp
import _reach_solver as rs
from dh_reference import walk

ik = rs.inverse_kinematics_position_batch_dh
RNG = np.random.default_rng(77)

# A 3-joint arm: base yaw, shoulder and elbow pitch.
ARM = dict(a=np.array([0.0, 1.0, 0.8]), alpha=np.array([np.pi / 2, 0.0, 0.0]),
           d=np.array([0.5, 0.0, 0.0]), theta=np.zeros(3),
           joint_type=np.array([1, 1, 1], np.int8), offset=np.zeros(3))


def dh_args(chain):
    return (chain["a"], chain["alpha"], chain["d"], chain["theta"], chain["joint_type"], chain["offset"])


def end_points(chain, q, base=None, tool=None):
    return dp.forward_kinematics_batch_dh(*dh_args(chain), q, base, tool)[:, :3, 3]


def reachable_targets(chain, n, lo=-1.2, hi=1.2, base=None, tool=None):
    q = RNG.uniform(lo, hi, (n, len(chain["a"])))
    return end_points(chain, q, base, tool)


# --- step-by-step reference -------------------------------------------------------

def ref_ik(chain, targets, seeds=None, base=None, tool=None, limits=None, max_iter=100,
           tol=1e-6, damping=1e-4, step_size=1.0, warm_start=True):
    jt = np.asarray(chain["joint_type"]).tolist()
    n = len(jt)
    lam2 = damping * damping
    default = [0.0] * n if limits is None else [(lo + hi) * 0.5 for lo, hi in np.asarray(limits).tolist()]
    seeds = None if seeds is None else np.asarray(seeds, float)
    out, prev = [], default
    for t, target in enumerate(np.asarray(targets, float).tolist()):
        if seeds is not None and seeds.ndim == 2:
            q = seeds[t].tolist()
        elif warm_start and t > 0:
            q = list(prev)
        else:
            q = seeds.tolist() if seeds is not None else list(default)
        for _ in range(max_iter):
            E, frames, _ = walk(chain, q, base, tool)
            T = E.tolist()
            origins = [[F[0][3], F[1][3], F[2][3]] for F in frames[:n]]
            axes = [[F[0][2], F[1][2], F[2][2]] for F in frames[:n]]
            pe = [T[0][3], T[1][3], T[2][3]]
            e = [target[r] - pe[r] for r in range(3)]
            err = math.sqrt((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2])
            if tol >= err:
                break
            cols = []
            for j in range(n):
                z, p = axes[j], origins[j]
                if jt[j] != 0:
                    r = [pe[0] - p[0], pe[1] - p[1], pe[2] - p[2]]
                    cols.append([z[1] * r[2] - z[2] * r[1], z[2] * r[0] - z[0] * r[2], z[0] * r[1] - z[1] * r[0]])
                else:
                    cols.append(list(z))
            M = [[0.0] * 3 for _ in range(3)]
            for r in range(3):
                for s in range(r, 3):
                    acc = 0.0
                    for c in cols:
                        acc = acc + c[r] * c[s]
                    M[r][s] = acc
            for r in range(3):
                M[r][r] = M[r][r] + lam2
                for s in range(r):
                    M[r][s] = M[s][r]
            G = [M[r] + [e[r]] for r in range(3)]
            singular = False
            for k in range(3):
                p = k
                for r in range(k + 1, 3):
                    if abs(G[r][k]) > abs(G[p][k]):
                        p = r
                if abs(G[p][k]) <= 1e-15:
                    singular = True
                    break
                G[k], G[p] = G[p], G[k]
                pv = G[k][k]
                G[k] = [G[k][s] if s < k else G[k][s] / pv for s in range(4)]
                for r in range(3):
                    if r != k:
                        f = G[r][k]
                        G[r] = [G[r][s] if s < k else G[r][s] - f * G[k][s] for s in range(4)]
            if singular:
                break
            y = [G[0][3], G[1][3], G[2][3]]
            for j in range(n):
                v = ((cols[j][0] * y[0] + cols[j][1] * y[1]) + cols[j][2] * y[2]) * step_size + q[j]
                if limits is not None:
                    lo, hi = limits[j]
                    if v > hi:
                        v = hi
                    v = v if v > lo else lo
                q[j] = v
        out.append(q)
        prev = q
    return np.array(out, dtype=float).reshape(len(out), n)


def bits_equal(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


# --- module and binding ------------------------------------------------------------

def test_module_docstring_and_keywords():
    assert rs.__doc__ == "Accelerated batch position inverse kinematics for serial DH chains."
    targets = reachable_targets(ARM, 2)
    positional = ik(*dh_args(ARM), targets, None, None, None, None, 100, 1e-6, 1e-4, 1.0, True)
    by_keyword = ik(**ARM, targets=targets, seeds=None, base=None, tool=None, joint_limits=None,
                    max_iter=100, tol=1e-6, damping=1e-4, step_size=1.0, warm_start=True)
    assert bits_equal(positional, by_keyword) and bits_equal(positional, ik(*dh_args(ARM), targets))


@pytest.mark.parametrize("kwargs", [{"max_iter": 5.0}, {"max_iter": np.float64(5)}, {"max_iter": 2**31},
                                    {"tol": "small"}, {"damping": None}])
def test_binding_refuses_bad_scalars(kwargs):
    with pytest.raises(TypeError):
        ik(*dh_args(ARM), np.zeros((1, 3)), **kwargs)


def test_integer_and_bool_conversions():
    targets = reachable_targets(ARM, 3)
    ref = ik(*dh_args(ARM), targets, max_iter=7, warm_start=False)
    assert bits_equal(ik(*dh_args(ARM), targets, max_iter=np.int64(7), warm_start=None), ref)
    assert bits_equal(ik(*dh_args(ARM), targets, max_iter=7, warm_start=np.bool_(False)), ref)


# --- solutions -----------------------------------------------------------------------

def test_reaches_reachable_targets_from_default_start():
    targets = reachable_targets(ARM, 40)
    q = ik(*dh_args(ARM), targets, max_iter=300, warm_start=False)
    assert q.shape == (40, 3) and q.flags.c_contiguous
    np.testing.assert_allclose(end_points(ARM, q), targets, atol=1e-5)


def test_warm_start_follows_a_path():
    # Targets along a smooth joint path: each solve starts from the previous one.
    s = np.linspace(0.0, 1.0, 60)[:, None]
    q_path = np.array([-0.8, 0.3, 0.4]) + s * np.array([1.6, 0.6, 0.9])
    targets = end_points(ARM, q_path)
    q = ik(*dh_args(ARM), targets, max_iter=50)
    np.testing.assert_allclose(end_points(ARM, q), targets, atol=1e-5)
    assert np.abs(np.diff(q, axis=0)).max() < 0.1


def test_reaches_targets_with_base_tool_and_prismatic_joint():
    chain = dict(a=np.array([0.2, 0.7, 0.0]), alpha=np.array([np.pi / 2, 0.0, -np.pi / 2]),
                 d=np.array([0.3, 0.0, 0.1]), theta=np.array([0.0, 0.2, 0.0]),
                 joint_type=np.array([-1, 0, 2], np.int8), offset=np.array([0.1, 0.4, -0.2]))
    base = np.eye(4)
    base[:3, 3] = [1.0, -2.0, 0.5]
    tool = np.eye(4)
    tool[:3, 3] = [0.0, 0.0, 0.15]
    targets = reachable_targets(chain, 20, -0.6, 0.6, base, tool)
    q = ik(*dh_args(chain), targets, base=base, tool=tool, max_iter=300, warm_start=False)
    np.testing.assert_allclose(end_points(chain, q, base, tool), targets, atol=1e-5)


def test_joint_limits_respected_and_targets_reached():
    limits = np.array([[-1.5, 1.5], [0.0, 1.4], [-1.6, 0.0]])
    q_true = RNG.uniform(limits[:, 0] + 0.05, limits[:, 1] - 0.05, (30, 3))
    targets = end_points(ARM, q_true)
    q = ik(*dh_args(ARM), targets, joint_limits=limits, max_iter=400, warm_start=False)
    assert np.all(q >= limits[:, 0]) and np.all(q <= limits[:, 1])
    reached = np.linalg.norm(end_points(ARM, q) - targets, axis=1) < 1e-5
    assert reached.mean() > 0.8


@pytest.mark.parametrize("case", [
    dict(max_iter=4),
    dict(max_iter=6, warm_start=False, damping=0.05, step_size=0.5),
    dict(max_iter=5, seeds=[0.3, -0.2, 0.9]),
    dict(max_iter=5, seeds=[0.3, -0.2, 0.9], warm_start=False),
    dict(max_iter=5, seeds="per-target", warm_start=False),
    dict(max_iter=8, joint_limits=[[-0.2, 0.2], [0.0, 0.5], [-0.3, 0.1]]),
    dict(max_iter=5, base="shifted", tool="offset", tol=1e-3),
    dict(max_iter=50, tol=0.0),
])
def test_matches_step_by_step_reference(case):
    case = dict(case)
    targets = reachable_targets(ARM, 5)
    if case.get("seeds") == "per-target":
        case["seeds"] = RNG.uniform(-1, 1, (5, 3))
    if case.get("base") == "shifted":
        case["base"] = np.array([[0, -1, 0, 0.3], [1, 0, 0, 0.0], [0, 0, 1, -0.2], [0, 0, 0, 1.0]])
        case["tool"] = np.array([[1, 0, 0, 0.1], [0, 1, 0, 0], [0, 0, 1, 0.05], [0, 0, 0, 1.0]])
    got = ik(*dh_args(ARM), targets, **case)
    limits = case.pop("joint_limits", None)
    assert bits_equal(got, ref_ik(ARM, targets, limits=limits, **case))


def test_warm_start_chains_targets_in_row_order():
    targets = reachable_targets(ARM, 3)
    seeds = np.array([0.1, 0.2, 0.3])
    warm = ik(*dh_args(ARM), targets, seeds=seeds, max_iter=3)
    # Target 1 starts where target 0 ended; target 0 starts from the seeds.
    assert bits_equal(warm[:1], ik(*dh_args(ARM), targets[:1], seeds=seeds, max_iter=3))
    assert bits_equal(warm[1:2], ik(*dh_args(ARM), targets[1:2], seeds=warm[0], max_iter=3))
    cold = ik(*dh_args(ARM), targets, seeds=seeds, max_iter=3, warm_start=False)
    assert bits_equal(cold[2:], ik(*dh_args(ARM), targets[2:], seeds=seeds, max_iter=3))
    per_target = np.stack([seeds, seeds + 0.5, seeds - 0.5])
    rows = ik(*dh_args(ARM), targets, seeds=per_target, max_iter=3, warm_start=False)
    for t in range(3):
        assert bits_equal(rows[t:t + 1], ik(*dh_args(ARM), targets[t:t + 1], seeds=per_target[t], max_iter=3))


@pytest.mark.parametrize("max_iter", [0, -3])
def test_no_iterations_return_start_values(max_iter):
    targets = reachable_targets(ARM, 3)
    assert np.array_equal(ik(*dh_args(ARM), targets, max_iter=max_iter), np.zeros((3, 3)))
    limits = np.array([[0.0, 1.0], [-2.0, 0.0], [1.0, 3.0]])
    assert np.array_equal(ik(*dh_args(ARM), targets, max_iter=max_iter, joint_limits=limits),
                          np.tile([0.5, -1.0, 2.0], (3, 1)))
    seeds = np.array([9.0, 8.0, 7.0])
    assert np.array_equal(ik(*dh_args(ARM), targets, seeds=seeds, joint_limits=limits, max_iter=max_iter),
                          np.tile(seeds, (3, 1)))


def test_target_already_reached_keeps_unclamped_start():
    seeds = np.array([0.4, 0.9, -0.5])
    targets = end_points(ARM, seeds[None])
    limits = np.array([[-0.1, 0.1], [-0.1, 0.1], [-0.1, 0.1]])
    q = ik(*dh_args(ARM), targets, seeds=seeds, joint_limits=limits)
    assert np.array_equal(q, seeds[None])


# A single prismatic joint along z: the end point is (0, 0, q), so every step
# moves straight towards the target's z.
SLIDER = dict(a=np.zeros(1), alpha=np.zeros(1), d=np.zeros(1), theta=np.zeros(1),
              joint_type=np.zeros(1, np.int8), offset=np.zeros(1))


@pytest.mark.parametrize("target_z, limits, expected", [
    (5.0, [-1.0, 2.0], 2.0),       # beyond the upper limit: exactly the upper limit
    (-5.0, [-1.0, 2.0], -1.0),     # below the lower limit: exactly the lower limit
    (np.nan, [-1.0, 2.0], -1.0),   # a NaN update ends at the lower limit
    (0.5, [3.0, 1.0], 3.0),        # lower above upper: the lower limit wins
])
def test_clamping(target_z, limits, expected):
    q = ik(*dh_args(SLIDER), [[0.0, 0.0, target_z]], joint_limits=[limits], warm_start=False)
    assert q[0, 0] == expected


def test_nan_target_row_without_limits_ends_nan_and_does_not_touch_others():
    targets = reachable_targets(ARM, 3)
    targets[1, 2] = np.nan
    q = ik(*dh_args(ARM), targets, max_iter=300, warm_start=False)
    assert np.isnan(q[1]).all()
    np.testing.assert_allclose(end_points(ARM, q[[0, 2]]), targets[[0, 2]], atol=1e-5)


def test_nan_in_chain_gives_nan_pivots_that_do_not_stop_the_iterations():
    chain = dict(ARM, a=np.array([0.0, np.nan, 0.8]))
    limits = np.array([[-1.0, 1.0], [0.0, 2.0], [-3.0, -1.0]])
    targets = np.array([[1.0, 0.0, 0.5], [0.5, 0.5, 0.5]])
    # Without a stop, every update is NaN, which clamps to the lower limits.
    q = ik(*dh_args(chain), targets, joint_limits=limits, max_iter=3, warm_start=False)
    assert np.array_equal(q, np.tile(limits[:, 0], (2, 1)))
    assert np.isnan(ik(*dh_args(chain), targets, max_iter=3)).all()


def test_singular_system_keeps_current_values():
    # Two prismatic joints along the same z axis cannot move sideways: with no
    # damping the first pivot column is zero and the target stops at its start.
    chain = dict(a=np.zeros(2), alpha=np.zeros(2), d=np.zeros(2), theta=np.zeros(2),
                 joint_type=np.zeros(2, np.int8), offset=np.zeros(2))
    q = ik(*dh_args(chain), [[1.0, 0.0, 0.0], [0.0, 1.0, 2.0]], seeds=[0.25, 0.5], damping=0.0)
    assert np.array_equal(q, [[0.25, 0.5], [0.25, 0.5]])


def test_empty_chain():
    empty = {k: np.zeros(0, v.dtype) for k, v in ARM.items()}
    for damping in (0.0, 1e-4):
        q = ik(*dh_args(empty), [[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]], damping=damping)
        assert q.shape == (2, 0)


# --- argument checks ---------------------------------------------------------------

GOOD = dict(ARM, targets=np.array([[1.0, 0.0, 0.5]]))


@pytest.mark.parametrize("change, message", [
    ({"d": np.zeros(2)}, "DH parameter arrays must have the same length"),
    ({"a": np.zeros((3, 1))}, "DH parameter arrays must have the same length"),
    ({"joint_type": np.ones((1, 3), np.int8)}, "DH parameter arrays must have the same length"),
    ({"offset": 0.0}, "DH parameter arrays must have the same length"),
    ({"d": np.zeros(2), "targets": np.zeros((0, 3))}, "DH parameter arrays must have the same length"),
    ({"targets": np.zeros((0, 3))}, "targets must have shape (n_targets, 3)"),
    ({"targets": np.zeros((2, 2))}, "targets must have shape (n_targets, 3)"),
    ({"targets": np.zeros(3)}, "targets must have shape (n_targets, 3)"),
    ({"targets": np.zeros((0, 3)), "base": "bad"}, "targets must have shape (n_targets, 3)"),
    ({"base": [[1, 2], [3]]}, "base must be array-like"),
    ({"base": np.eye(4).ravel()}, "base must have shape (4, 4)"),
    ({"base": np.eye(4)[None], "tool": [[1, 2], [3]]}, "base must have shape (4, 4)"),
    ({"tool": "abc"}, "tool must be array-like"),
    ({"tool": np.eye(3)}, "tool must have shape (4, 4)"),
    ({"tool": np.eye(3), "seeds": [[1], [2, 3]]}, "tool must have shape (4, 4)"),
    ({"seeds": [[1], [2, 3]]}, "joint_values must be array-like"),
    ({"seeds": np.zeros(2)}, "joint_values must be a vector or a per-target matrix"),
    ({"seeds": np.zeros((2, 3))}, "joint_values must be a vector or a per-target matrix"),
    ({"seeds": np.zeros((2, 3)), "warm_start": False}, "joint_values must be a vector or a per-target matrix"),
    ({"seeds": np.zeros((1, 1, 3))}, "joint_values must be a vector or a per-target matrix"),
    ({"seeds": np.zeros((1, 3))}, "per-target joint_values require warm_start=False"),
    ({"seeds": np.zeros((1, 3)), "joint_limits": "x"}, "per-target joint_values require warm_start=False"),
    ({"joint_limits": [[1], [2, 3]]}, "joint_limits must be array-like"),
    ({"joint_limits": np.zeros((3, 3))}, "joint_limits must have shape (n_joints, 2)"),
    ({"joint_limits": np.zeros((2, 3))}, "joint_limits must have shape (n_joints, 2)"),
    ({"joint_limits": np.zeros(6)}, "joint_limits must have shape (n_joints, 2)"),
])
def test_argument_checks_in_order(change, message):
    args = dict(GOOD, **change)
    with pytest.raises(ValueError, match=re.escape(message)):
        ik(**args)


def test_seed_limit_and_transform_array_likes_are_converted():
    targets = reachable_targets(ARM, 2)
    limits = [[-1, 1], [0, 1], [-2, 0]]
    want = ik(*dh_args(ARM), targets, seeds=np.array([0.0, 1.0, -1.0]),
              joint_limits=np.array(limits, float), max_iter=5)
    assert bits_equal(ik(*dh_args(ARM), targets, seeds=[0, 1, -1], joint_limits=limits, max_iter=5), want)
    odd = ik(*dh_args(ARM), targets, seeds=misaligned(np.array([0.0, 1.0, -1.0])),
             joint_limits=misaligned(np.array(limits, float)), base=misaligned(np.eye(4)), max_iter=5)
    assert bits_equal(odd, want)


# --- interpreter lock -------------------------------------------------------------

# Tolerance 0: no target stops early, each runs all 100 iterations (under 20
# microseconds on the arm), so one call over 9,000 targets solves for some
# 150 ms with the lock released; validation, the result and the start vector
# take microseconds with it held.
LOCK_TARGETS = np.random.default_rng(91).uniform(-1.5, 1.5, (9_000, 3))


@pytest.mark.parametrize("work", [
    pytest.param(lambda: ik(*dh_args(ARM), LOCK_TARGETS, tol=0.0),
                 id="inverse_kinematics_position_batch_dh"),
])
def test_solve_runs_without_the_interpreter_lock(work):
    elapsed, share = lockout_share(work)
    assert share < 0.5, (elapsed, share)
