"""The typed-buffer module frame, seen through the four distance modules:
start-up, function metadata, argument binding, parameter conversion, typed
array views, typed locals, NumPy through `np`, and the traceback entry."""
import inspect
import os
import re
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

from zephalux.accel import _pair_gap_tables as pgt
from zephalux.utils import _similarity_scores as ss
from zephalux.utils import _tallies as tl
from zephalux.utils import _vector_gaps as vg
from conftest import AlteredNumPy

MODULES = {
    "zephalux.accel._pair_gap_tables": (pgt, "Accelerated pairwise-distance routines.", [
        "pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances",
        "pairwise_cosine_distances", "pairwise_hamming_distances", "pairwise_jaccard_distances",
        "pairwise_mahalanobis_distances"]),
    "zephalux.utils._vector_gaps": (vg, "Accelerated hot paths for scalar and vector distance computations.", [
        "euclidean_distance", "manhattan_distance", "minkowski_distance", "chebyshev_distance",
        "cosine_distance", "hamming_distance", "jaccard_distance", "mahalanobis_distance",
        "canberra_distance", "bray_curtis_distance"]),
    "zephalux.utils._similarity_scores": (ss, "Accelerated helpers for scalar kernel hot paths.", [
        "linear_kernel", "cosine_kernel", "poly_kernel", "sigmoid_kernel"]),
    "zephalux.utils._tallies": (tl, "Accelerated helpers for metric hot paths.", ["confusion_matrix_counts"]),
}


def raises(exc, msg):
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


# ---- start-up and metadata ---------------------------------------------------

@pytest.mark.parametrize("path", list(MODULES))
def test_module_docstring_np_and_registration_order(path):
    module, doc, names = MODULES[path]
    assert module.__name__ == path
    assert module.__doc__ == doc
    assert module.np is np
    registered = [k for k, v in vars(module).items() if callable(v) and getattr(v, "__module__", None) == path]
    assert registered == names


@pytest.mark.parametrize("path", list(MODULES))
def test_function_objects_name_module_doc(path):
    module, _, names = MODULES[path]
    for name in names:
        fn = getattr(module, name)
        assert fn.__name__ == name
        assert fn.__qualname__ == name
        assert fn.__module__ == path
        assert fn.__doc__ is None


@pytest.mark.parametrize("fn, params, defaults", [
    (vg.minkowski_distance, ["a", "b", "p"], (2.0,)),
    (vg.mahalanobis_distance, ["a", "b", "VI"], (None,)),
    (vg.euclidean_distance, ["a", "b"], None),
    (pgt.pairwise_mahalanobis_distances, ["X", "Y", "VI"], None),
    (ss.poly_kernel, ["X", "Y", "gamma", "coef0", "degree"], None),
    (tl.confusion_matrix_counts, ["y_true", "y_pred", "labels"], None),
])
def test_signature_and_defaults(fn, params, defaults):
    assert fn.__defaults__ == defaults
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    kinds = {p.kind for p in sig.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    shown = tuple(p.default for p in sig.parameters.values() if p.default is not inspect.Parameter.empty)
    assert shown == (defaults or ())


def run_python(code):
    # -P: the source tree must not shadow the installed package
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


def test_reinitialisation_and_second_interpreter_refused():
    result = run_python("""
        import ctypes, sys, types
        import zephalux.utils._tallies as first
        del sys.modules["zephalux.utils._tallies"]
        import zephalux.utils._tallies as again
        assert again is first                      # a repeated import gets the same module
        lib = ctypes.PyDLL(first.__file__)
        init = lib.PyInit__tallies
        init.restype = ctypes.c_void_p
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        try:
            exec_def(types.ModuleType("other"), init())
        except RuntimeError as e:
            print("reinit:", e)
        import _interpreters
        interp = _interpreters.create("legacy")
        err = _interpreters.exec(interp, "import zephalux.utils._tallies")
        print("interp:", err.type.__name__, err.msg)
        _interpreters.destroy(interp)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "reinit: Module '_tallies' has already been imported. Re-initialisation is not supported.",
        "interp: ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
    ]


# ---- argument binding --------------------------------------------------------

X2 = np.zeros((2, 2))


@pytest.mark.parametrize("call, msg", [
    (lambda: pgt.pairwise_distances(X2), "pairwise_distances() takes exactly 2 positional arguments (1 given)"),
    (lambda: pgt.pairwise_distances(X2, X2, X2),
     "pairwise_distances() takes exactly 2 positional arguments (3 given)"),
    (lambda: pgt.pairwise_distances(Y=X2), "pairwise_distances() takes exactly 2 positional arguments (0 given)"),
    (lambda: tl.confusion_matrix_counts([1], labels=[1]),
     "confusion_matrix_counts() takes exactly 3 positional arguments (1 given)"),
    (lambda: vg.minkowski_distance(1), "minkowski_distance() takes at least 2 positional arguments (1 given)"),
    (lambda: vg.minkowski_distance(1, 2, 3, 4), "minkowski_distance() takes at most 3 positional arguments (4 given)"),
    (lambda: vg.minkowski_distance(b=1, p=3), "minkowski_distance() takes at least 2 positional arguments (0 given)"),
    (lambda: vg.mahalanobis_distance(1, VI=None), "mahalanobis_distance() takes at least 2 positional arguments "
                                                   "(1 given)"),
    (lambda: ss.sigmoid_kernel(X2, X2, 1.0), "sigmoid_kernel() takes exactly 4 positional arguments (3 given)"),
    (lambda: vg.euclidean_distance(1, 2, a=3), "euclidean_distance() got multiple values for keyword argument 'a'"),
    (lambda: vg.minkowski_distance(1, 2, 3, p=3), "minkowski_distance() got multiple values for keyword argument 'p'"),
    (lambda: vg.euclidean_distance(1, 2, c=3), "euclidean_distance() got an unexpected keyword argument 'c'"),
    (lambda: vg.euclidean_distance(1, c=3), "euclidean_distance() got an unexpected keyword argument 'c'"),
    (lambda: vg.euclidean_distance(1, 2, **{"A": 3}), "euclidean_distance() got an unexpected keyword argument 'A'"),
])
def test_binding_errors(call, msg):
    with raises(TypeError, msg):
        call()


def test_keyword_that_is_not_a_string():
    # the interpreter refuses it before the call reaches the binder
    with pytest.raises(TypeError, match="keywords must be strings$"):
        vg.euclidean_distance(1, 2, **{1: 2})


def test_arguments_by_keyword_in_any_order():
    a, b = [1.0, 2.0, 4.0], [0.0, 2.0, 1.0]
    assert vg.minkowski_distance(p=1.0, b=b, a=a) == vg.minkowski_distance(a, b, 1.0) == 4.0
    X = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(pgt.pairwise_distances(Y=X, X=X), pgt.pairwise_distances(X, X))


# ---- parameter converters ------------------------------------------------------

class Intish:
    def __int__(self):
        return 3


@pytest.mark.parametrize("degree, expect", [
    (2, 2), (True, 1), (2.7, 2), (-2.7, -2), (np.int64(3), 3), (np.float32(2.9), 2), (Intish(), 3),
])
def test_int32_parameter_conversion(degree, expect):
    X = np.array([[1.0, 2.0]])
    assert ss.poly_kernel(X, X, 1.0, 0.0, degree)[0, 0] == 5.0 ** expect


@pytest.mark.parametrize("degree, exc, msg", [
    ("2", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2 ** 31, OverflowError, "Python int too large to convert to C int"),
    (-2 ** 31 - 1, OverflowError, "Python int too large to convert to C int"),
    (float(2 ** 31), OverflowError, "Python int too large to convert to C int"),
])
def test_int32_parameter_refusals(degree, exc, msg):
    with raises(exc, msg):
        ss.poly_kernel(np.ones((1, 1)), np.ones((1, 1)), 1.0, 0.0, degree)


def test_int32_extremes_accepted():
    X = np.ones((1, 1))
    assert ss.poly_kernel(X, X, 1.0, 0.0, 2 ** 31 - 1)[0, 0] == 1.0
    assert ss.poly_kernel(X, X, 1.0, 0.0, -2 ** 31)[0, 0] == 1.0


def test_float_parameter_conversion():
    a, b = [0.0, 0.0], [3.0, 4.0]
    for p in (2, np.float32(2.0), np.int8(2), True + True):
        assert vg.minkowski_distance(a, b, p) == 5.0
    with raises(TypeError, "must be real number, not str"):
        vg.minkowski_distance(a, b, "2")
    with raises(TypeError, "must be real number, not NoneType"):
        ss.sigmoid_kernel(np.ones((1, 1)), np.ones((1, 1)), None, 0.0)


def test_converters_run_before_any_array_work():
    # gamma, coef0, degree are converted in that order, before X is looked at
    with raises(TypeError, "must be real number, not str"):
        ss.poly_kernel(None, None, "g", 0.0, "d")
    with raises(TypeError, "an integer is required"):
        ss.poly_kernel(None, None, 1.0, 0.0, "d")
    with raises(TypeError, "must be real number, not str"):
        vg.minkowski_distance("not a number", [1.0], "p")


# ---- typed array parameters --------------------------------------------------------

def test_type_tests_all_run_before_any_buffer():
    bad = np.zeros((2, 2), dtype=np.float32)
    with raises(TypeError, "Argument 'VI' has incorrect type (expected numpy.ndarray, got list)"):
        pgt.pairwise_mahalanobis_distances(bad, bad, [[1.0]])
    with raises(TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"):
        pgt.pairwise_distances(None, X2)
    with raises(TypeError, "Argument 'Y' has incorrect type (expected numpy.ndarray, got int)"):
        pgt.pairwise_distances(X2, 3)


@pytest.mark.parametrize("X, msg", [
    (np.zeros((2, 2), dtype=np.float32), "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (np.zeros((2, 2), dtype=np.int64), "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (np.zeros((2, 2), dtype=">f8"), "Buffer dtype mismatch, expected 'DTYPE_t' but got big-endian 'double'"),
    (np.zeros((2, 2), dtype=object), "Buffer dtype mismatch, expected 'DTYPE_t' but got Python object"),
    (np.zeros(2), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((1, 2, 2)), "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (np.zeros(2, dtype=np.float32), "Buffer has wrong number of dimensions (expected 2, got 1)"),  # dims win
    (np.array(1.0), "Buffer has wrong number of dimensions (expected 2, got 0)"),
])
def test_buffer_checks(X, msg):
    with raises(ValueError, msg):
        pgt.pairwise_distances(X, X2)


def test_buffers_checked_in_parameter_order():
    with raises(ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"):
        pgt.pairwise_mahalanobis_distances(X2, np.zeros(2), np.zeros((2, 2), dtype=np.float32))
    with raises(ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"):
        pgt.pairwise_mahalanobis_distances(X2, X2, np.zeros((2, 2), dtype=np.float32))


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=raw.data, offset=1)
    out[...] = a
    assert not out.flags.aligned
    return out


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "fortran": lambda a: np.asfortranarray(a),
    "reversed": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "sliced": lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    "unaligned": unaligned,
    "read-only": readonly,
    "subclass": lambda a: a.view(np.matrix),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("name", MODULES["zephalux.accel._pair_gap_tables"][2])
def test_any_strides_give_the_contiguous_result(layout, name):
    rng = np.random.default_rng(3)
    X = rng.standard_normal((7, 5))
    Y = rng.standard_normal((6, 5))
    X[0, 1] = Y[2, 1] = 0.0
    fn = getattr(pgt, name)
    extra = (np.eye(5) + 0.1,) if name.endswith("mahalanobis_distances") else ()
    expect = fn(X, Y, *extra)
    got = fn(LAYOUTS[layout](X), LAYOUTS[layout](Y), *(LAYOUTS[layout](e) for e in extra))
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, expect)


def test_zero_and_negative_strides():
    row = np.array([1.0, -2.0, 3.5])
    X = np.broadcast_to(row, (4, 3))            # zero row stride, read-only
    assert X.strides[0] == 0
    Y = np.arange(12.0).reshape(4, 3)[::-1]
    np.testing.assert_array_equal(pgt.pairwise_squared_euclidean(X, Y),
                                  pgt.pairwise_squared_euclidean(np.ascontiguousarray(X), Y.copy()))
    a = np.arange(10.0)[::-3]
    assert vg.euclidean_distance(a, a[::-1]) == vg.euclidean_distance(a.copy(), a[::-1].copy())


def test_inputs_are_left_unchanged():
    rng = np.random.default_rng(4)
    X = readonly(rng.standard_normal((4, 3)))
    before = X.copy()
    for name in MODULES["zephalux.accel._pair_gap_tables"][2][:-1]:
        getattr(pgt, name)(X, X)
    ss.cosine_kernel(X, X)
    ss.poly_kernel(X, X, 0.5, 1.0, 2)
    vg.mahalanobis_distance(X, X)
    np.testing.assert_array_equal(X, before)


# ---- typed locals, NumPy through np, traceback -------------------------------------

def test_typed_local_messages():
    with raises(TypeError, "Cannot convert numpy.float64 to numpy.ndarray"):
        ss.poly_kernel([1.0, 2.0], [3.0, 4.0], 1.0, 0.0, 2)
    with raises(ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"):
        ss.sigmoid_kernel([[1.0, 2.0]], [3.0, 4.0], 1.0, 0.0)
    with raises(ValueError, "Buffer has wrong number of dimensions (expected 2, got 0)"):
        vg.mahalanobis_distance([1.0], [2.0], 3.0)
    with raises(ValueError, "Buffer has wrong number of dimensions (expected 2, got 0)"):
        ss.linear_kernel(None, [[1.0]])


def test_numpy_is_looked_up_through_np_at_the_moment_of_use(monkeypatch, numpy_spy):
    calls = numpy_spy(vg)
    assert vg.euclidean_distance([3.0], [0.0]) == 3.0
    assert calls == ["asarray", "float64", "asarray", "float64"]
    monkeypatch.delattr(vg, "np")
    with raises(NameError, "name 'np' is not defined"):
        vg.euclidean_distance([3.0], [0.0])


def test_numpy_errors_pass_through_unchanged():
    with pytest.raises(ValueError, match="could not convert string to float"):
        vg.euclidean_distance("abc", [1.0])
    with pytest.raises(ValueError, match="inhomogeneous"):
        tl.confusion_matrix_counts([[1], [1, 2]], [1], [1])
    huge = np.empty((2 ** 40, 0))
    with pytest.raises((ValueError, MemoryError)) as info:
        pgt.pairwise_squared_euclidean(huge, huge)
    assert "DTYPE_t" not in str(info.value)


@pytest.mark.parametrize("call, path", [
    (lambda: vg.minkowski_distance([1.0], [2.0], -1.0), "zephalux.utils._vector_gaps.minkowski_distance"),
    (lambda: vg.euclidean_distance(1), "zephalux.utils._vector_gaps.euclidean_distance"),
    (lambda: pgt.pairwise_distances([[1.0]], X2), "zephalux.accel._pair_gap_tables.pairwise_distances"),
    (lambda: vg.euclidean_distance("abc", 1), "zephalux.utils._vector_gaps.euclidean_distance"),
    (lambda: tl.confusion_matrix_counts([5], [5], [1]), "zephalux.utils._tallies.confusion_matrix_counts"),
])
def test_traceback_names_the_function_by_dotted_path(call, path):
    with pytest.raises(Exception) as info:
        call()
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == path


def test_results_written_through_strides_when_np_empty_gives_another_layout(monkeypatch):
    class FortranNumPy:
        def __getattr__(self, attr):
            return getattr(np, attr)

        @staticmethod
        def empty(shape, dtype=None):
            return np.empty(shape, dtype=dtype, order="F")

    rng = np.random.default_rng(6)
    X, Y = rng.standard_normal((5, 3)), rng.standard_normal((4, 3))
    calls = [(pgt.pairwise_manhattan_distances, (X, Y)), (pgt.pairwise_cosine_distances, (X, Y)),
             (pgt.pairwise_mahalanobis_distances, (X, Y, np.eye(3) + 0.2)), (ss.cosine_kernel, (X, Y))]
    expect = [fn(*args) for fn, args in calls]
    monkeypatch.setattr(pgt, "np", FortranNumPy())
    monkeypatch.setattr(ss, "np", FortranNumPy())
    for (fn, args), want in zip(calls, expect):
        got = fn(*args)
        assert got.flags.f_contiguous and not got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer aborts instead of throwing from a failed operator new")
def test_failed_work_allocation_is_memory_error_with_traceback_entry():
    # a zero-stride view of 2**42 features per row: its work copy cannot be made
    X = np.broadcast_to(np.zeros(1), (4, 2 ** 42))
    with pytest.raises(MemoryError) as info:
        pgt.pairwise_squared_euclidean(X, X)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == \
        "zephalux.accel._pair_gap_tables.pairwise_squared_euclidean"


def read_only_zeros(shape, dtype=None):
    a = np.zeros(shape, dtype=dtype)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("module, call, maker, exc, msg", [
    # a writable view refuses a read-only array with NumPy's own error
    (tl, lambda: tl.confusion_matrix_counts([1], [1], [1]), {"zeros": read_only_zeros},
     ValueError, "buffer source array is read-only"),
    # typed locals re-check every assignment
    (pgt, lambda: pgt.pairwise_distances(X2, X2), {"empty": lambda shape, dtype=None: np.empty(shape, np.float32)},
     ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (pgt, lambda: pgt.pairwise_distances(X2, X2), {"empty": lambda shape, dtype=None: np.empty(shape[0])},
     ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (pgt, lambda: pgt.pairwise_distances(X2, X2), {"empty": lambda shape, dtype=None: [[0.0]]},
     TypeError, "Cannot convert list to numpy.ndarray"),
])
def test_writable_views_and_typed_locals(monkeypatch, module, call, maker, exc, msg):
    monkeypatch.setattr(module, "np", AlteredNumPy(**maker))
    with raises(exc, msg):
        call()


def test_functions_pickle_by_reference_and_take_weak_references():
    import pickle
    import weakref

    for fn in (vg.minkowski_distance, pgt.pairwise_distances, tl.confusion_matrix_counts):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert weakref.ref(fn)() is fn
    assert repr(vg.minkowski_distance).startswith("<function minkowski_distance at 0x")


def test_work_arrays_in_another_layout_are_not_overrun(monkeypatch):
    def reversed_empty(shape, dtype=None):
        if isinstance(shape, tuple):
            return np.empty(shape, dtype=dtype)
        return np.empty(2 * shape + 1, dtype=dtype)[::-2]     # data pointer at the end, negative stride

    rng = np.random.default_rng(8)
    X, Y = rng.standard_normal((6, 4)), rng.standard_normal((5, 4))
    VI = np.eye(4) + 0.3
    calls = [(pgt.pairwise_cosine_distances, (X, Y)), (pgt.pairwise_mahalanobis_distances, (X, Y, VI)),
             (vg.mahalanobis_distance, (X[0], Y[0], VI))]
    expect = [fn(*args) for fn, args in calls]
    monkeypatch.setattr(pgt, "np", AlteredNumPy(empty=reversed_empty))
    monkeypatch.setattr(vg, "np", AlteredNumPy(empty=reversed_empty))
    for (fn, args), want in zip(calls, expect):
        np.testing.assert_array_equal(fn(*args), want)
