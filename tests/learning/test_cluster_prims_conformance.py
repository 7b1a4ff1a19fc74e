"""_cluster_prims: behaviour at the edges of the lock rules and the checks."""
import pathlib
import subprocess
import sys
import textwrap

# The functions that follow caller indices (CSR row pointers and targets,
# observations) into memory while the interpreter lock is released. Another
# Python thread overwrites those indices with out-of-range values once the
# call has passed its checks; the call must neither crash nor read through the
# new values. Run in a child process, since the fault is a crash.
RACE_SCRIPT = textwrap.dedent("""
    import threading, time
    import numpy as np
    import _cluster_prims as cp

    rng = np.random.default_rng(0)
    n, deg = 200_000, 8
    indptr = np.arange(0, deg * n + 1, deg, dtype=np.int64)
    indices = rng.integers(0, n, deg * n).astype(np.int64)
    weights = rng.standard_normal(deg * n)
    F = rng.standard_normal((n, 32))
    T, S = 2_000_000, 4
    obs = rng.integers(0, 2, T).astype(np.int64)
    start, trans, emit = rng.random(S), rng.random((S, S)), rng.random((S, 2))

    cases = [
        ("csr_propagate", indices, lambda: cp.csr_propagate(indptr, indices, weights, F)),
        ("csr_propagate", indptr, lambda: cp.csr_propagate(indptr, indices, weights, F)),
        ("dbscan_labels", indices, lambda: cp.dbscan_labels(indptr, indices, 1)),
        ("dbscan_labels", indptr, lambda: cp.dbscan_labels(indptr, indices, 1)),
        ("hmm_forward", obs, lambda: cp.hmm_forward(obs, start, trans, emit)),
        ("hmm_backward", obs, lambda: cp.hmm_backward(obs, start, trans, emit)),
        ("hmm_viterbi", obs, lambda: cp.hmm_viterbi(obs, start, trans, emit)),
    ]
    for name, target, call in cases:
        keep = target.copy()
        expected = call()
        go = threading.Event()

        def spoil():
            go.wait()
            time.sleep(0.002)
            target[1:] = 1 << 40

        thread = threading.Thread(target=spoil)
        thread.start()
        go.set()
        try:
            got = call()
        except ValueError:
            got = None  # the spoiled values reached the checks: refused
        thread.join()
        target[...] = keep
        if got is not None:
            pairs = zip(got, expected) if isinstance(got, tuple) else [(got, expected)]
            assert all(np.array_equal(a, b) for a, b in pairs), name
    print("ok")
""")


def test_indices_overwritten_during_a_call_are_not_followed():
    root = pathlib.Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", RACE_SCRIPT], capture_output=True, text=True,
                            timeout=300, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"
