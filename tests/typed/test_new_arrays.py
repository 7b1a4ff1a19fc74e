"""Result and work arrays the typed-buffer modules make through their `np`:
whatever np.empty / np.zeros hand back is checked against the requested shape
before anything is written, and arrays of another layout (or a larger shape)
receive exactly the values NumPy's own arrays would."""
import re

import numpy as np
import pytest

from zephalux.accel import _pair_gap_tables as pgt
from zephalux.robotics import _rigid_chain_helpers as rch
from zephalux.utils import _similarity_scores as ss
from zephalux.utils import _tallies as tl
from zephalux.utils import _vector_gaps as vg

SENTINEL = 7


def _shape(shape):
    return (shape,) if isinstance(shape, (int, np.integer)) else tuple(shape)


class MakerNumPy:
    """np as a module sees it, with np.empty and np.zeros handing back arrays
    shaped by `reshape(requested shape)` and laid out by `layout(make, shape,
    dtype)`; every array made is remembered."""

    def __init__(self, layout, only_1d=False):
        self.layout = layout
        self.only_1d = only_1d
        self.made = []

    def __getattr__(self, attr):
        return getattr(np, attr)

    def _make(self, fill, shape, dtype=None):
        shape = _shape(shape)
        if self.only_1d and len(shape) != 1:
            return np.full(shape, fill, dtype=dtype)
        a = self.layout(lambda s: np.full(s, fill, dtype=dtype), shape)
        self.made.append(a)
        return a

    def empty(self, shape, dtype=None):
        # NaN where the array is float, so an element left unwritten shows
        return self._make(np.nan if np.dtype(dtype).kind == "f" else -1, shape, dtype)

    def zeros(self, shape, dtype=None):
        return self._make(0, shape, dtype)


def _dh_chain(n=3):
    rng = np.random.default_rng(11)
    return dict(a=rng.uniform(-0.5, 0.5, n), alpha=rng.uniform(-3, 3, n), d=rng.uniform(-0.5, 0.5, n),
                theta=rng.uniform(-3, 3, n), joint_type=np.array([1, 0, 1], np.int8)[:n],
                offset=rng.uniform(-0.3, 0.3, n))


_rng = np.random.default_rng(5)
X, Y = _rng.standard_normal((5, 3)), _rng.standard_normal((4, 3))
VI = np.eye(3) + 0.2
T = np.eye(4)
T[:3, 3] = [0.5, -1.0, 2.0]
CHAIN = _dh_chain()

# name -> (module, call); each call makes its arrays through the module's np
CALLS = {
    "pairwise_distances": (pgt, lambda: pgt.pairwise_distances(X, Y)),
    "pairwise_cosine_distances": (pgt, lambda: pgt.pairwise_cosine_distances(X, Y)),
    "pairwise_mahalanobis_distances": (pgt, lambda: pgt.pairwise_mahalanobis_distances(X, Y, VI)),
    "mahalanobis_distance": (vg, lambda: vg.mahalanobis_distance(X[0], Y[0], VI)),
    "cosine_kernel": (ss, lambda: ss.cosine_kernel(X, Y)),
    "confusion_matrix_counts": (tl, lambda: tl.confusion_matrix_counts([1, 2, 2, 3], [2, 2, 3, 1], [3, 2, 1])),
    "confusion_matrix_counts_objects": (tl, lambda: tl.confusion_matrix_counts(["a", "b", "b"], ["b", "a", "b"],
                                                                                ["b", "a"])),
    "matrix_to_quaternion": (rch, lambda: rch.matrix_to_quaternion(np.eye(3))),
    "invert_transform": (rch, lambda: rch.invert_transform(T)),
    "forward_kinematics_dh": (rch, lambda: rch.forward_kinematics_dh(**CHAIN, q=np.ones(3), base=T)),
    "forward_kinematics_dh_frames": (rch, lambda: rch.forward_kinematics_dh(**CHAIN, q=np.ones(3), tool=T,
                                                                            return_frames=True)),
    "geometric_jacobian_dh": (rch, lambda: rch.geometric_jacobian_dh(**CHAIN, q=np.ones(3))),
    "geometric_jacobian_batch_dh": (rch, lambda: rch.geometric_jacobian_batch_dh(**CHAIN, q=np.ones((2, 3)))),
}


# ---- arrays smaller than requested ---------------------------------------------

def _guarded_smaller(axis):
    """Layout: the requested shape less one on `axis` (counted from the end
    when negative), carved from the front of a larger buffer of sentinels."""
    def layout(make, shape):
        small = list(shape)
        small[axis] -= 1
        guard = make(int(np.prod(shape)) + 16)
        guard[...] = SENTINEL
        return guard[:int(np.prod(small))].reshape(small)
    return layout


@pytest.mark.parametrize("name, only_1d, ndim", [
    ("pairwise_distances", False, 2),
    ("pairwise_cosine_distances", False, 2),
    ("pairwise_cosine_distances", True, 1),          # the norm work vectors
    ("pairwise_mahalanobis_distances", True, 1),     # the diff / tmp work vectors
    ("mahalanobis_distance", False, 1),
    ("cosine_kernel", False, 2),
    ("confusion_matrix_counts", False, 2),
    ("confusion_matrix_counts_objects", False, 2),
    ("matrix_to_quaternion", False, 1),
    ("forward_kinematics_dh_frames", False, 2),
    ("geometric_jacobian_dh", False, 2),
    ("geometric_jacobian_batch_dh", False, 3),
])
@pytest.mark.parametrize("first_axis", [True, False], ids=["first-axis", "last-axis"])
def test_too_small_arrays_are_refused_before_writing(monkeypatch, name, only_1d, ndim, first_axis):
    module, call = CALLS[name]
    fake = MakerNumPy(_guarded_smaller(0 if first_axis else -1), only_1d=only_1d)
    monkeypatch.setattr(module, "np", fake)
    axis = 0 if first_axis else ndim - 1
    with pytest.raises(IndexError, match="^" + re.escape(f"Out of bounds on buffer access (axis {axis})") + "$"):
        call()
    assert len(fake.made) == 1
    assert (fake.made[0].base == SENTINEL).all()     # neither the array nor what follows it was written


# ---- arrays of another layout ------------------------------------------------------

def _fortran(make, shape):
    return np.asfortranarray(make(shape))


def _every_other(make, shape):
    return make(tuple(2 * s for s in shape))[tuple(slice(None, None, 2) for _ in shape)]


def _reversed(make, shape):
    return make(shape)[tuple(slice(None, None, -1) for _ in shape)]


def _misaligned(make, shape):
    a = make(shape)
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=raw.data, offset=1)
    out[...] = a
    return out


def _larger(make, shape):
    return make(tuple(s + 1 for s in shape))


def _leading(got, want):
    return got[tuple(slice(0, s) for s in np.shape(want))]


@pytest.mark.parametrize("layout", [_fortran, _every_other, _reversed, _misaligned, _larger],
                         ids=["fortran", "every-other", "reversed", "misaligned", "larger"])
@pytest.mark.parametrize("name", list(CALLS))
def test_arrays_of_another_layout_receive_the_values(monkeypatch, name, layout):
    module, call = CALLS[name]
    want = call()
    fake = MakerNumPy(layout)
    monkeypatch.setattr(module, "np", fake)
    got = call()
    assert fake.made
    pairs = zip(got, want) if isinstance(want, tuple) else [(got, want)]
    for g, w in pairs:
        if isinstance(w, np.ndarray):
            assert g.dtype == w.dtype
            if layout is _larger:
                assert g.shape == tuple(s + 1 for s in w.shape)
                g = _leading(g, w)
            else:
                assert g.shape == w.shape
        np.testing.assert_array_equal(g, w)
