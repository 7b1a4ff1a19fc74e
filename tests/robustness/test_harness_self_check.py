"""The sweep and the leak check must see the faults they exist for: a crash, a
hang, a SystemError, a write into the caller's array and a reference leak,
each planted in a throwaway module, are reported with the variant at fault
while every other variant still runs."""
import pathlib
import textwrap

import pytest

import robustness_lib as rl

FAULTY = '''
import ctypes
import time

_kept = []
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p


def crashes_on_negative(x, n):
    if n < 0:
        ctypes.string_at(0)
    return float(x.sum())


def hangs_on_zero(x, n):
    if n == 0:
        time.sleep(60)
    return n


def writes_input(x):
    x[0] = 42.0


def may_write(out):
    out[0] = 42.0


def system_error(x):
    raise SystemError("error return without exception set")


def keeps_references(x):
    _kept.append(x)


def keeps_buffers(x):
    _kept.append(x.copy())


def leaks_heap(x):
    _libc.malloc(256)


class Index:
    def __init__(self, data, leaf_size=4):
        self._data = data.copy()
        self._leaf = int(leaf_size)

    def query(self, x, k):
        if int(k) < 1:
            raise ValueError("k must be positive")
        return self._data[: int(k)] @ x

    def _private(self):
        pass


def allocates_as_told(x, n):
    # operator new of the C++ runtime: an impossible size throws bad_alloc,
    # which the sanitizer's allocator turns into an out-of-memory report.
    if n > 2**36:
        _libc._Znwm(ctypes.c_size_t(n))
'''

TEMPLATES = '''
import numpy as np
MODULE = "zx_planted_faults"
WRITES = {"may_write": {0}}


def templates():
    x = np.arange(6.0).reshape(2, 3)
    return {
        "crashes_on_negative": ((x, 2), {}),
        "hangs_on_zero": ((x, 2), {}),
        "writes_input": ((x.copy(),), {}),
        "may_write": ((x.copy(),), {}),
        "system_error": ((x,), {}),
        "keeps_references": ((x,), {}),
        "keeps_buffers": ((x,), {}),
        "leaks_heap": ((x,), {}),
        "allocates_as_told": ((x, 2), {}),
        "Index": ((x,), {"leaf_size": 4}),
        "Index.query": ((np.ones(3), 1), {}),
    }
'''


@pytest.mark.parametrize("path,name", [
    ("_cluster_prims.cpython-313-x86_64-linux-gnu.so", "_cluster_prims"),
    ("zephalux/accel/_patch_pooling.cpython-313-x86_64-linux-gnu.so", "zephalux.accel._patch_pooling"),
    ("zephalux/utils/_tallies.abi3.so", "zephalux.utils._tallies"),
    ("zephalux/__init__.py", None),
    ("zephalux_native-0.1.0.dist-info/RECORD", None),
])
def test_installed_files_map_to_import_names(path, name):
    assert rl.extension_import_name(path) == name


@pytest.fixture
def planted(tmp_path, monkeypatch):
    (tmp_path / "zx_planted_faults.py").write_text(textwrap.dedent(FAULTY))
    tpl = tmp_path / "tpl"
    tpl.mkdir()
    (tpl / "tpl_planted_faults.py").write_text(textwrap.dedent(TEMPLATES))
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    monkeypatch.setenv("ZX_ROBUSTNESS_TEMPLATES", str(tpl))
    monkeypatch.syspath_prepend(str(tmp_path))


def n_variants(key):
    template = rl.template_for_module("zx_planted_faults")
    return len(rl.Target("zx_planted_faults", key, template).variants())


def test_classes_and_methods_are_discovered_and_swept(planted):
    import zx_planted_faults
    keys = rl.registered_callables(zx_planted_faults)
    assert {"Index", "Index.query"} <= set(keys) and "Index._private" not in keys
    for key in ("Index", "Index.query"):
        res = rl.run_sweep_for("zx_planted_faults", key, timeout=5)
        assert res.failures == [] and res.calls == n_variants(key)


def test_crash_is_named_and_the_sweep_goes_on(planted):
    res = rl.run_sweep_for("zx_planted_faults", "crashes_on_negative", timeout=5)
    crashed = [f for f in res.failures if "crash" in f]
    assert any(f.startswith("[arg 1: -1] crash") for f in crashed), res.failures
    assert any(f.startswith("[arg 1: numpy int32 -1] crash") for f in crashed), res.failures
    assert all("crash" in f for f in res.failures), res.failures
    assert res.calls == n_variants("crashes_on_negative")


def test_hang_is_named(planted):
    res = rl.run_sweep_for("zx_planted_faults", "hangs_on_zero", timeout=1)
    assert res.failures == ["[arg 1: 0] hang: no result within 1 s"]


@pytest.mark.parametrize("key,expected", [
    ("writes_input", "[valid call] returned; but arg 0 changed"),
    ("system_error", "[valid call] SystemError: error return without exception set"),
])
def test_bad_outcomes_are_reported(planted, key, expected):
    res = rl.run_sweep_for("zx_planted_faults", key, timeout=5)
    assert expected in res.failures


def test_declared_output_may_be_written(planted):
    res = rl.run_sweep_for("zx_planted_faults", "may_write", timeout=5)
    assert res.failures == [] and res.calls > 20


@pytest.mark.parametrize("key,expected", [
    ("keeps_references", "[valid call] reference counts of the arguments changed"),
    ("keeps_buffers", "traced Python memory grew"),
    pytest.param("leaks_heap", "heap in use grew", marks=pytest.mark.skipif(
        rl.under_sanitizer(), reason="the heap is not measured under the sanitizer")),
])
def test_leaks_are_reported(planted, key, expected):
    res = rl.run_leak_check_for("zx_planted_faults", key)
    assert any(f.startswith(expected) for f in res.failures), res.failures


def test_clean_callable_passes_the_leak_check(planted):
    res = rl.run_leak_check_for("zx_planted_faults", "may_write")
    assert res.failures == [] and res.calls > 2000


@pytest.mark.skipif(not rl.under_sanitizer(), reason="only under make sanitize")
def test_sanitizer_run_uses_instrumented_modules():
    import importlib.metadata
    shipped = [f for f in importlib.metadata.files(rl.DISTRIBUTION) if f.suffix == ".so"]
    assert shipped
    for f in shipped:
        data = pathlib.Path(f.locate()).read_bytes()
        assert b"__asan_report" in data and b"__ubsan_handle" in data, f"{f} is not instrumented"


@pytest.mark.skipif(not rl.under_sanitizer(), reason="only under make sanitize")
def test_sanitizer_out_of_memory_counts_as_a_refusal(planted):
    res = rl.run_sweep_for("zx_planted_faults", "allocates_as_told", timeout=10)
    assert res.failures == []
    assert any(n.startswith("[arg 1: huge 1099511627776] impossible allocation") for n in res.notes), res.notes
