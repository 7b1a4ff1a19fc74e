"""The modules that run the shared pair-sum kernels give the same bits at every
vector width the machine has: each width forced through ZX_MAX_VECTOR_BITS in
its own process, the results compared with the widest width's. Only a
development build (the Makefile's) reads the variable; with any other build
the widths cannot be forced and the comparison is skipped."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

WIDTH_VARIABLE = "ZX_MAX_VECTOR_BITS"

# Runs in a child process: every panel and root user on tie-, NaN- and
# midpoint-heavy inputs, with row counts that leave remainders after the row
# blocks; the results pickled to stdout.
CHILD = r"""
import pickle, sys
import numpy as np
import _cluster_prims as cp, _gram_builders as gb, _pair_gaps as pg
from zephalux.accel import _pair_gap_tables as pgt
from zephalux.utils import _similarity_scores as ss, _vector_gaps as vg

rng = np.random.default_rng(7)
def hostile(shape):
    a = rng.standard_normal(shape)
    pick = rng.integers(0, 25, shape)
    a[pick == 0] = np.nan; a[pick == 1] = np.inf; a[pick == 2] = -np.inf; a[pick == 3] = -0.0
    return a
ties = rng.integers(-2, 3, (1030, 9)).astype(np.float64)
X, Y = hostile((37, 19)), hostile((29, 19))
# Integer sums of two squares: irrational roots, some of them close enough to
# a rounding midpoint that pow and the square root differ.
T = rng.integers(0, 2**25, (301, 2)).astype(np.float64)
V = rng.standard_normal((19, 19))
a, b = rng.standard_normal(300), rng.standard_normal(300)
out = {}
with np.errstate(all="ignore"):
    for name in ["pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances",
                 "pairwise_chebyshev", "pairwise_canberra", "pairwise_bray_curtis"]:
        out["pg." + name] = getattr(pg, name)(X, Y)
        out["pg.ties." + name] = getattr(pg, name)(ties, ties[:517])
    for name in ["pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances",
                 "pairwise_cosine_distances", "pairwise_hamming_distances", "pairwise_jaccard_distances"]:
        out["pgt." + name] = getattr(pgt, name)(X, Y)
    out["pgt.midpoints"] = pgt.pairwise_distances(T, T[::-3])
    out["pgt.midpoint_norms"] = pgt.pairwise_cosine_distances(T, T[::-3])
    out["pgt.mahalanobis"] = pgt.pairwise_mahalanobis_distances(X, Y, V)
    out["ss.cosine"] = ss.cosine_kernel(X, Y)
    out["vg.mahalanobis"] = vg.mahalanobis_distance(a, b, rng.standard_normal((300, 300)))
    out["gb.rbf"] = gb.rbf_kernel(ties, ties[:517], 0.1)
    out["gb.laplacian"] = gb.laplacian_kernel(X, Y, 0.5)
    out["gb.hellinger"] = gb.hellinger_kernel(np.abs(ties), np.abs(ties[:33]))
    out["cp.radius"] = cp.radius_neighbors(ties, ties[:600], 2.5)
    out["cp.knn_graph"] = cp.knn_graph(ties, 4)
sys.stdout.buffer.write(pickle.dumps(out))
"""


def machine_widths():
    """The vector widths this machine runs (the baseline always)."""
    flags = ""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line for line in f if line.startswith("flags")), "")
    except OSError:
        pass
    widths = [128]
    if " avx2" in flags:
        widths.append(256)
    if " avx512f" in flags:
        widths.append(512)
    return widths


def width_cap_built_in():
    """Whether the installed modules read ZX_MAX_VECTOR_BITS: a module that
    reads it holds its name."""
    import _pair_gaps
    with open(_pair_gaps.__file__, "rb") as f:
        return WIDTH_VARIABLE.encode() in f.read()


def results_at(bits):
    env = dict(os.environ, **{WIDTH_VARIABLE: str(bits)})
    done = subprocess.run([sys.executable, "-P", "-c", CHILD], capture_output=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


def same_bits(x, y):
    """Equal values and signs, any NaN equal to any NaN (which NaN an
    operation keeps is left open)."""
    if isinstance(x, tuple):
        return len(x) == len(y) and all(same_bits(p, q) for p, q in zip(x, y))
    x, y = np.asarray(x), np.asarray(y)
    if x.shape != y.shape or x.dtype != y.dtype:
        return False
    if x.dtype.kind != "f":
        return np.array_equal(x, y)
    nan = np.isnan(x)
    return np.array_equal(nan, np.isnan(y)) and np.array_equal(x[~nan].view(np.int64), y[~nan].view(np.int64))


@pytest.fixture(scope="module")
def widest():
    if not width_cap_built_in():
        pytest.skip("the modules were built without the vector-width cap (not a development build)")
    return results_at(max(machine_widths()))


@pytest.mark.parametrize("bits", [128, 256])
def test_every_width_gives_the_widest_widths_bits(bits, widest):
    if bits >= max(machine_widths()):
        pytest.skip(f"{bits} bits is this machine's widest width")
    narrow = results_at(bits)
    assert narrow.keys() == widest.keys()
    differ = [key for key in widest if not same_bits(narrow[key], widest[key])]
    assert not differ
