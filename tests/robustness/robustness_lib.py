"""Shared machinery of the bad-input sweep and the leak check.

* discovery: every extension module the installed distribution ships (read
  from its file list, so a new module is picked up without being named here),
  and the callables each one registers: module functions, classes and their
  public methods;
* templates: one valid call per callable, from ``templates/tpl_*.py``
  (``MODULE``, ``WRITES``, ``templates()``; optional ``UNBOUNDED``, see below);
* hostile variants derived from a valid call, argument by argument;
* snapshots of the caller's arrays, to prove a call left them as they were;
* the child-process driver: calls run in batches in child processes so that a
  crash or a hang is reported with the callable and the variant that caused it
  while the test run goes on.

A template module may define ``UNBOUNDED = {"func": {"max_iter"}}``: the
arguments (names or positional indices) whose huge values legitimately ask for
unbounded work (iteration counts); the sweep does not feed them huge integers.

Every template module declares ``INDEX_ARRAYS = {"func": {"indices", 0}}``
(empty when there are none): the integer-array arguments (names or positional
indices) whose values address memory. The concurrent-writer check calls each
such function from several threads while another thread rewrites one entry of
that array between a valid value and one far out of range; the calls must
return or raise ValueError, never crash. It uses the valid calls of an
optional ``race_templates()`` (same form as ``templates()``, inputs large
enough that a call takes a while), else those of ``templates()``.

Run as a script it prints the sweep's figures:
``.venv/bin/python tests/robustness/robustness_lib.py [--leaks]``.
"""
from __future__ import annotations

import concurrent.futures
import functools
import importlib
import importlib.machinery
import importlib.metadata
import importlib.util
import inspect
import json
import os
import pathlib
import re
import selectors
import subprocess
import sys
import tempfile
import time
import types
from dataclasses import dataclass, field

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
CHILD = HERE / "robustness_child.py"
DISTRIBUTION = "zephalux-native"


def template_dir() -> pathlib.Path:
    # The harness's own tests point this at a folder of their own.
    return pathlib.Path(os.environ.get("ZX_ROBUSTNESS_TEMPLATES", HERE / "templates"))

# ---------------------------------------------------------------------------
# Running under the sanitizer build (the ASan runtime preloaded).


def under_sanitizer() -> bool:
    return "asan" in os.environ.get("LD_PRELOAD", "")


# Seconds one call may take before it counts as a hang.
CALL_TIMEOUT = 20.0 if under_sanitizer() else 5.0


# ---------------------------------------------------------------------------
# Discovery


def extension_import_name(path: str) -> str | None:
    """The import name of an installed file that is an extension module
    ("zephalux/accel/_x.cpython-313-x86_64-linux-gnu.so" -> "zephalux.accel._x")."""
    for sfx in sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True):
        if path.endswith(sfx):
            return path[: -len(sfx)].replace("/", ".")
    return None


def installed_modules() -> list[str]:
    """Import names of the extension modules the installed distribution ships."""
    names = {extension_import_name(f.as_posix()) for f in importlib.metadata.files(DISTRIBUTION) or ()}
    return sorted(n for n in names if n)


def registered_callables(mod: types.ModuleType) -> dict[str, object]:
    """Functions, classes and public methods a module registers, by key:
    "func", "Class" (constructor) and "Class.method"."""
    found: dict[str, object] = {}
    for name, obj in sorted(vars(mod).items()):
        if name.startswith("__"):
            continue
        if isinstance(obj, type):
            # exception types and enumerations are data, not entry points
            if (obj.__module__ != mod.__name__ or issubclass(obj, BaseException)
                    or hasattr(obj, "__members__")):
                continue
            found[name] = obj
            for attr in sorted(vars(obj)):
                if attr.startswith("_"):
                    continue
                member = getattr(obj, attr)
                if inspect.isroutine(member):
                    found[f"{name}.{attr}"] = member
        elif callable(obj) and getattr(obj, "__module__", None) == mod.__name__:
            found[name] = obj
    return found


def _split_top_level(text: str) -> list[str]:
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        parts.append("".join(cur))
    return parts


def parameter_names(obj) -> list[str]:
    """Positional parameter names of a callable (the signature when the
    runtime has one, else the first line of a pybind11 docstring)."""
    try:
        return [p.name for p in inspect.signature(obj).parameters.values()
                if p.name not in ("self", "$self", "module")]
    except (TypeError, ValueError):
        pass
    doc = (getattr(obj, "__doc__", None) or "").lstrip().splitlines()
    m = re.match(r"^[\w.]+\((.*)\)", doc[0]) if doc else None
    if not m:
        return []
    names = [p.split(":")[0].split("=")[0].strip() for p in _split_top_level(m.group(1))]
    return [n for n in names if n and n not in ("self", "/", "*")]


# ---------------------------------------------------------------------------
# Templates


@dataclass
class TemplateFile:
    path: pathlib.Path
    module_name: str
    writes: dict
    unbounded: dict
    make: object  # templates()
    index_arrays: dict | None = None  # None: the template does not declare INDEX_ARRAYS
    make_race: object = None  # race_templates(), or templates() when absent


def load_template_files() -> list[TemplateFile]:
    files = []
    for path in sorted(template_dir().glob("tpl_*.py")):
        spec = importlib.util.spec_from_file_location(f"_zx_robustness_{path.stem}", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        index_arrays = getattr(mod, "INDEX_ARRAYS", None)
        files.append(TemplateFile(path, mod.MODULE, dict(getattr(mod, "WRITES", {})),
                                  dict(getattr(mod, "UNBOUNDED", {})), mod.templates,
                                  None if index_arrays is None else dict(index_arrays),
                                  getattr(mod, "race_templates", mod.templates)))
    return files


def template_for_module(module_name: str) -> TemplateFile | None:
    for t in load_template_files():
        if t.module_name == module_name:
            return t
    return None


# ---------------------------------------------------------------------------
# Hostile variants. A variant is (label, path, replacement): the argument at
# `path` (positional index or keyword name, then element indices inside a
# tuple/list) is replaced by replacement(original); path None marks a
# whole-call variant, whose replacement maps (args, kwargs) to new ones.

HUGE_INTS = [2**31, 2**40, 2**62, 2**63 - 1, -(2**63), 2**64, 10**30]


def _misaligned(a: np.ndarray) -> np.ndarray:
    raw = bytearray(a.nbytes + 1)
    out = np.frombuffer(raw, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


def _strided(a: np.ndarray) -> np.ndarray:
    """The same values as a view with a gap between neighbours on the last axis."""
    return np.repeat(a, 2, axis=-1)[..., ::2]


def _as_ndim(a: np.ndarray, k: int) -> np.ndarray:
    """The same values with k dimensions (leading 1s, or trailing axes merged)."""
    if a.ndim <= k:
        return a.reshape((1,) * (k - a.ndim) + a.shape).copy()
    return a.reshape(a.shape[: k - 1] + (int(np.prod(a.shape[k - 1:])),)).copy()


def _readonly(a: np.ndarray) -> np.ndarray:
    b = a.copy()
    b.flags.writeable = False
    return b


def _with_value(a: np.ndarray, where: str, value):
    b = a.copy()
    if b.size:
        idx = 0 if where == "first" else b.size - 1
        b.reshape(-1)[idx] = value
    return b


def _resize_axis(a: np.ndarray, axis: int, delta: int) -> np.ndarray:
    if delta < 0:
        return np.take(a, np.arange(max(a.shape[axis] + delta, 0)), axis=axis)
    pad = [(0, 0)] * a.ndim
    pad[axis] = (0, delta)
    return np.pad(a, pad, mode="edge" if a.shape[axis] else "constant")


def _tiled(a: np.ndarray, axis: int, length: int = 131) -> np.ndarray:
    """The array repeated along one axis to a length past the kernels' tile and
    lane sizes (not a multiple of any); floats get a small ramp so that rows
    are distinct."""
    t = np.take(a, np.arange(length) % a.shape[axis], axis=axis)
    if t.dtype.kind == "f":
        t = t + np.linspace(0.0, 1e-3, t.size).reshape(t.shape)
    return t


def array_variants(a: np.ndarray):
    v = []
    nd = a.ndim
    flat = a.reshape(-1)
    # dimensions
    if nd != 0:
        v.append(("0-d array", lambda x: np.array(x.reshape(-1)[0] if x.size else 0, dtype=x.dtype)))
    for k in (1, 2, 3):
        if nd != k:
            v.append((f"{k}-d array", lambda x, k=k: _as_ndim(x, k)))
    if nd >= 3:
        v.append(("extra leading axis", lambda x: x[None].copy()))
    # empty and shape mismatches
    for ax in range(nd):
        v.append((f"empty along axis {ax}", lambda x, ax=ax: np.take(x, [], axis=ax)))
        v.append((f"one fewer along axis {ax}", lambda x, ax=ax: _resize_axis(x, ax, -1)))
        v.append((f"one more along axis {ax}", lambda x, ax=ax: _resize_axis(x, ax, 1)))
        if a.shape[ax]:
            v.append((f"131 along axis {ax}", lambda x, ax=ax: _tiled(x, ax)))
    if nd == 2 and a.shape[0] != a.shape[1]:
        v.append(("transposed", lambda x: x.T.copy()))
    v.append(("completely empty", lambda x: np.zeros((0,) * max(x.ndim, 1), dtype=x.dtype)))
    # layouts
    if nd >= 1:
        v.append(("reversed view", lambda x: x[::-1]))
        v.append(("non-contiguous view", _strided))
    if nd >= 2:
        v.append(("Fortran order", np.asfortranarray))
    v.append(("read-only", _readonly))
    if a.dtype.itemsize > 1:
        v.append(("misaligned buffer", _misaligned))
    v.append(("nested list", lambda x: x.tolist()))
    # dtypes
    kind = a.dtype.kind
    if kind == "f":
        v += [("NaN element", lambda x: _with_value(x, "first", np.nan)),
              ("+inf element", lambda x: _with_value(x, "last", np.inf)),
              ("-inf element", lambda x: _with_value(x, "first", -np.inf)),
              ("all NaN", lambda x: np.full_like(x, np.nan)),
              ("huge values", lambda x: np.full_like(x, 1e308)),
              ("tiny/denormal values", lambda x: np.full_like(x, 5e-324)),
              ("negative values", lambda x: -np.abs(x) - 1.0),
              ("all zeros", np.zeros_like),
              ("float32 dtype", lambda x: x.astype(np.float32)),
              ("int64 dtype", lambda x: np.nan_to_num(x).astype(np.int64)),
              ("complex dtype", lambda x: x.astype(np.complex128)),
              ("bool dtype", lambda x: x.astype(bool)),
              ("string dtype", lambda x: x.astype(str)),
              ("object dtype", lambda x: x.astype(object))]
    elif kind in "iu":
        hi = int(flat.max()) if flat.size else 0
        v += [("-1 element", lambda x: _with_value(x, "first", -1)),
              ("out-of-range element (max+1)", lambda x: _with_value(x, "last", hi + 1)),
              ("out-of-range element (10**6)", lambda x: _with_value(x, "last", 10**6)),
              ("huge element (2**62)", lambda x: _with_value(x, "first", 2**62)),
              ("int64 min element", lambda x: _with_value(x, "first", np.iinfo(np.int64).min)),
              ("values shifted +1", lambda x: x + 1),
              ("values reversed (decreasing)", lambda x: x[::-1].copy()),
              ("all zeros", np.zeros_like),
              ("int32 dtype", lambda x: x.astype(np.int32)),
              ("uint64 dtype", lambda x: x.astype(np.uint64)),
              ("int8 dtype", lambda x: x.astype(np.int8)),
              ("float64 dtype", lambda x: x.astype(np.float64)),
              ("fractional float dtype", lambda x: x.astype(np.float64) + 0.5),
              ("NaN in float copy", lambda x: _with_value(x.astype(np.float64), "first", np.nan)),
              ("bool dtype", lambda x: x.astype(bool)),
              ("object dtype", lambda x: x.astype(object))]
    elif kind == "b":
        v += [("int64 dtype", lambda x: x.astype(np.int64)),
              ("float64 dtype", lambda x: x.astype(np.float64)),
              ("values 2", lambda x: x.astype(np.uint8) * 2)]
    else:
        v += [("float64 dtype", lambda x: np.zeros(x.shape))]
    return v


def int_variants(value, unbounded: bool):
    v = [("float", lambda x: float(x) + 0.5), ("integral float", lambda x: float(x)),
         ("string", lambda x: str(x)), ("-1", lambda x: -1), ("0", lambda x: 0),
         ("numpy int32 -1", lambda x: np.int32(-1)), ("numpy float64", lambda x: np.float64(x)),
         ("0-d array", lambda x: np.array(x)), ("1-element array", lambda x: np.array([x])),
         ("bool True", lambda x: True)]
    if not unbounded:
        v += [(f"huge {h}", lambda x, h=h: h) for h in HUGE_INTS]
    return v


def float_variants(value):
    return [("NaN", lambda x: float("nan")), ("+inf", lambda x: float("inf")),
            ("-inf", lambda x: float("-inf")), ("0.0", lambda x: 0.0), ("-1.0", lambda x: -1.0),
            ("1e308", lambda x: 1e308), ("-1e308", lambda x: -1e308), ("5e-324", lambda x: 5e-324),
            ("string", lambda x: str(x)), ("complex", lambda x: complex(x, 1)),
            ("int too big for float", lambda x: 10**400), ("2**63", lambda x: 2**63),
            ("numpy float32 NaN", lambda x: np.float32("nan")), ("1-element array", lambda x: np.array([x]))]


def str_variants(value):
    return [("empty string", lambda x: ""), ("unknown string", lambda x: "no-such-choice"),
            ("upper-case", lambda x: x.upper() + "_"), ("NUL inside", lambda x: x + "\x00"),
            ("very long string", lambda x: "x" * 100_000), ("bytes", lambda x: x.encode()),
            ("int", lambda x: 5)]


def _raises(x=None, *a, **k):
    raise ValueError("raised by the sweep's callable")


def callable_variants(value):
    return [("not callable", lambda f: 42),
            ("callable raising", lambda f: _raises),
            ("callable returning None", lambda f: (lambda *a, **k: None)),
            ("callable returning a string", lambda f: (lambda *a, **k: "x")),
            ("callable returning empty array", lambda f: (lambda *a, **k: np.zeros(0))),
            ("callable returning 3-d array", lambda f: (lambda *a, **k: np.zeros((2, 2, 2)))),
            ("callable returning NaN array", lambda f: (lambda *a, **k: np.full(8, np.nan))),
            ("callable with no parameters", lambda f: (lambda: 0.0))]


def sequence_variants(value):
    v = [("empty sequence", lambda s: type(s)()),
         ("one fewer element", lambda s: type(s)(list(s)[:-1])),
         ("one more element", lambda s: type(s)(list(s) + [list(s)[-1] if len(s) else 0])),
         ("as numpy array", lambda s: np.asarray(s)),
         ("strings inside", lambda s: type(s)("x" for _ in s)),
         ("None inside", lambda s: type(s)(None for _ in s))]
    if value and all(isinstance(e, (int, np.integer)) and not isinstance(e, bool) for e in value):
        v += [("negative elements", lambda s: type(s)(-1 for _ in s)),
              ("huge elements", lambda s: type(s)(2**62 for _ in s)),
              ("overflowing elements", lambda s: type(s)(2**64 for _ in s)),
              ("float elements", lambda s: type(s)(float(e) + 0.5 for e in s))]
    if value and all(isinstance(e, (float, np.floating)) for e in value):
        v += [("NaN elements", lambda s: type(s)(float("nan") for _ in s)),
              ("inf elements", lambda s: type(s)(float("inf") for _ in s))]
    return v


GENERIC = [("None", lambda x: None), ("object()", lambda x: object()), ("dict", lambda x: {})]


def value_variants(value, unbounded: bool):
    """Variants for one argument value (without the generic ones)."""
    if isinstance(value, (bool, np.bool_)):
        return [("int 2", lambda x: 2), ("string", lambda x: "yes"), ("float NaN", lambda x: float("nan"))]
    if isinstance(value, (int, np.integer)):
        return int_variants(value, unbounded)
    if isinstance(value, (float, np.floating)):
        return float_variants(value)
    if isinstance(value, str):
        return str_variants(value)
    if isinstance(value, np.ndarray):
        return array_variants(value)
    if isinstance(value, np.random.Generator):
        return [("legacy RandomState", lambda g: np.random.RandomState(0)), ("int seed", lambda g: 0)]
    if isinstance(value, (tuple, list)):
        return sequence_variants(value)
    if callable(value):
        return callable_variants(value)
    return []


def derive_variants(args: tuple, kwargs: dict, unbounded: set, names: list[str]) -> list:
    """Every hostile variant of one valid call: (label, path, replacement)."""
    out = []
    for key in list(range(len(args))) + list(kwargs):
        value = args[key] if isinstance(key, int) else kwargs[key]
        tag = f"arg {key}" if isinstance(key, int) else f"{key}="
        ub = key in unbounded
        for label, fn in GENERIC + value_variants(value, ub):
            out.append((f"{tag}: {label}", (key,), fn))
        if isinstance(value, (tuple, list)):
            for i, elem in enumerate(value):
                if isinstance(elem, (np.ndarray, int, float, np.generic)) and not isinstance(elem, bool):
                    for label, fn in [("None", lambda x: None)] + value_variants(elem, ub):
                        out.append((f"{tag}[{i}]: {label}", (key, i), fn))
    out += [
        ("no arguments", None, lambda a, k: ((), {})),
        ("last positional argument missing", None, lambda a, k: (a[:-1], k)),
        ("one extra positional argument", None, lambda a, k: (a + (0,), k)),
        ("unknown keyword", None, lambda a, k: (a, {**k, "no_such_keyword": 1})),
    ]
    if args and names and names[0] not in kwargs:
        out.append(("first positional given twice (also by keyword)", None,
                    lambda a, k: (a, {**k, names[0]: a[0]})))
    return out


def apply_variant(args: tuple, kwargs: dict, path, fn):
    if path is None:
        return fn(tuple(args), dict(kwargs))
    args, kwargs = list(args), dict(kwargs)
    key = path[0]
    container = args if isinstance(key, int) else kwargs
    if len(path) == 1:
        container[key] = fn(container[key])
    else:
        seq = container[key]
        items = list(seq)
        items[path[1]] = fn(items[path[1]])
        container[key] = type(seq)(items)
    return tuple(args), kwargs


# ---------------------------------------------------------------------------
# Snapshots of the caller's arrays


def _arrays_in(obj, path, out, depth=0):
    if isinstance(obj, np.ndarray):
        out.append((path, obj))
        base = obj.base
        while isinstance(base, np.ndarray):
            out.append((path + " (base)", base))
            base = base.base
    elif isinstance(obj, (tuple, list)) and depth < 3:
        for i, e in enumerate(obj):
            _arrays_in(e, f"{path}[{i}]", out, depth + 1)
    elif isinstance(obj, dict) and depth < 3:
        for k, e in obj.items():
            _arrays_in(e, f"{path}[{k!r}]", out, depth + 1)


def _collect(args, kwargs, writable=frozenset(), names=()) -> list:
    """(label, array) of every array reachable from the arguments, except
    those of the arguments the callee may write into."""
    found = []
    for i, a in enumerate(args):
        if i not in writable and not (i < len(names) and names[i] in writable):
            _arrays_in(a, f"arg {i}", found)
    for k, a in kwargs.items():
        if k not in writable:
            _arrays_in(a, f"{k}=", found)
    return found


def snapshot(arrays) -> list:
    """(label, array, copy, shape, dtype) of arrays the callee must leave unchanged."""
    return [(label, arr, arr.copy(order="K"), arr.shape, arr.dtype) for label, arr in arrays]


def changed_inputs(snap) -> list[str]:
    bad = []
    for label, arr, copy, shape, dtype in snap:
        if arr.shape != shape or arr.dtype != dtype:
            bad.append(f"{label} changed shape/dtype")
        elif arr.dtype.kind == "O":
            if any(x is not y for x, y in zip(arr.reshape(-1).tolist(), copy.reshape(-1).tolist())):
                bad.append(f"{label} changed")
        elif np.ascontiguousarray(arr).tobytes() != np.ascontiguousarray(copy).tobytes():
            bad.append(f"{label} changed")
    return bad


# ---------------------------------------------------------------------------
# One callable's calls (used inside the child)


@dataclass
class Target:
    module_name: str
    key: str
    template: TemplateFile

    def fresh_call(self):
        """(bound callable, args, kwargs, extra arrays to keep unchanged)."""
        mod = importlib.import_module(self.module_name)
        table = self.template.make()
        args, kwargs = table[self.key]
        if "." in self.key:
            cls_name, meth = self.key.split(".", 1)
            cargs, ckw = table[cls_name]
            obj = getattr(mod, cls_name)(*cargs, **ckw)
            extra = [("constructor " + where, a) for where, a in _collect(cargs, ckw)]
            return getattr(obj, meth), tuple(args), dict(kwargs), extra
        return getattr(mod, self.key), tuple(args), dict(kwargs), []

    def variants(self):
        _, args, kwargs, _ = self.fresh_call()
        unbounded = set(self.template.unbounded.get(self.key, ()))
        names = self.names()
        unbounded |= {i for i, n in enumerate(names) if n in unbounded}
        vs = [("valid call", None, lambda a, k: (a, k))] + derive_variants(args, kwargs, unbounded, names)
        if "." in self.key:
            vs += [("method on an instance never initialised", "uninit", None),
                   ("method called with None as self", "noself", None)]
        return vs

    def names(self) -> list[str]:
        mod = importlib.import_module(self.module_name)
        obj = mod
        for part in self.key.split("."):
            obj = getattr(obj, part)
        return parameter_names(obj)

    def writable(self) -> set:
        return set(self.template.writes.get(self.key, ()))


def build_call(target: Target, variant):
    """(callable, args, kwargs, snapshot) for one variant, from fresh data."""
    label, path, fn = variant
    func, args, kwargs, extra = target.fresh_call()
    if path == "uninit":
        cls_name, meth = target.key.split(".", 1)
        cls = getattr(importlib.import_module(target.module_name), cls_name)
        func = getattr(cls.__new__(cls), meth)
    elif path == "noself":
        cls_name, meth = target.key.split(".", 1)
        unbound = getattr(getattr(importlib.import_module(target.module_name), cls_name), meth)
        func = lambda *a, **k: unbound(None, *a, **k)  # noqa: E731
    else:
        args, kwargs = apply_variant(args, kwargs, path, fn)
    snap = snapshot(_collect(args, kwargs, target.writable(), target.names()) + extra)
    return func, args, kwargs, snap


def outcome_of(func, args, kwargs, snap) -> tuple[str, str]:
    """("ok"|"fail", detail) of one call."""
    try:
        func(*args, **kwargs)
        result = "returned"
    except SystemError as e:
        return "fail", f"SystemError: {e}"
    except Exception as e:  # an ordinary Python exception is a clean refusal
        result = f"{type(e).__name__}: {str(e)[:200]}"
    except BaseException as e:
        return "fail", f"{type(e).__name__} (not an Exception subclass): {e}"
    changed = changed_inputs(snap)
    if changed:
        return "fail", f"{result}; but {', '.join(changed)}"
    return "ok", result


# ---------------------------------------------------------------------------
# Parent side: driving child processes

MARK = "@@zx "


@dataclass
class SweepResult:
    module_name: str
    key: str
    calls: int = 0
    failures: list = field(default_factory=list)
    notes: list = field(default_factory=list)


def child_env() -> dict:
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env.setdefault("OMP_NUM_THREADS", "1")
    env["PYTHONFAULTHANDLER"] = "1"
    return env


# Out-of-memory deaths of the sanitizer's allocator: in the ordinary build the
# same request raises MemoryError (operator new throws std::bad_alloc), so they
# count as a clean refusal of an impossible size, not as a crash.
_SANITIZER_OOM = re.compile(r"AddressSanitizer: (out of memory|allocation-size-too-big|"
                            r"requested allocation size|allocator is out of memory)")


def _tail(path: pathlib.Path, n=2500) -> str:
    try:
        return path.read_text(errors="replace")[-n:]
    except OSError:
        return ""


def run_sweep_for(module_name: str, key: str, timeout: float = CALL_TIMEOUT) -> SweepResult:
    """Every variant of one callable, in as many child processes as it takes:
    a child that dies or hangs is replaced, resuming after the variant at fault."""
    res = SweepResult(module_name, key)
    start = 0
    with tempfile.TemporaryDirectory() as tmp:
        errpath = pathlib.Path(tmp) / "stderr"
        while True:
            with open(errpath, "wb") as err:
                proc = subprocess.Popen(
                    [sys.executable, str(CHILD), "sweep", module_name, key, str(start)],
                    stdout=subprocess.PIPE, stderr=err, env=child_env())
            sel = selectors.DefaultSelector()
            sel.register(proc.stdout, selectors.EVENT_READ)
            current = None  # (index, label) of the call under way
            last = None     # (index, label) of the last call that returned
            deadline = time.monotonic() + timeout + 30  # imports and template building
            finished = hung = False
            buf = ""
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    hung = True
                    break
                if not sel.select(timeout=left):
                    continue
                chunk = os.read(proc.stdout.fileno(), 65536).decode(errors="replace")
                if not chunk:
                    break
                buf += chunk
                while "\n" in buf:
                    line, buf = buf.split("\n", 1)
                    if not line.startswith(MARK):
                        continue
                    msg = json.loads(line[len(MARK):])
                    if msg["t"] == "start":
                        current = (msg["i"], msg["label"])
                        deadline = time.monotonic() + timeout
                    elif msg["t"] == "end":
                        res.calls += 1
                        if msg["status"] != "ok":
                            res.failures.append(f"[{msg['label']}] {msg['detail']}")
                        last, current = current, None
                        deadline = time.monotonic() + timeout
                    elif msg["t"] == "error":
                        res.failures.append(msg["detail"])
                    elif msg["t"] == "done":
                        finished = True
            sel.close()
            if hung:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            if finished and not hung:
                break
            stderr = _tail(errpath)
            if current is not None:
                index, label = current
                res.calls += 1
                what = "hang" if hung else "crash"
            elif last is not None:
                # the call had returned: the fault came while its result and
                # arguments were released
                index, label = last
                what = "hang after the call returned" if hung else "crash after the call returned"
            else:
                res.failures.append(f"child failed outside any call (exit {proc.returncode}):\n{stderr}")
                break
            if hung:
                res.failures.append(f"[{label}] {what}: no result within {timeout:.0f} s")
            elif under_sanitizer() and _SANITIZER_OOM.search(stderr):
                res.notes.append(f"[{label}] impossible allocation refused by the sanitizer's allocator")
            else:
                res.failures.append(f"[{label}] {what} (exit status {proc.returncode}):\n{stderr}")
            start = index + 1
    return res


def _run_reporting_child(res: SweepResult, args: list[str], timeout: float, what: str) -> SweepResult:
    """One child run that ends with a marked report line (calls, failures,
    notes), folded into `res`; a child that dies or hangs is a failure."""
    try:
        proc = subprocess.run([sys.executable, str(CHILD), *args],
                              capture_output=True, text=True, env=child_env(), timeout=timeout)
    except subprocess.TimeoutExpired:
        res.failures.append(f"{what} did not finish within {timeout:.0f} s")
        return res
    report = None
    for line in proc.stdout.splitlines():
        if line.startswith(MARK):
            report = json.loads(line[len(MARK):])
    if proc.returncode != 0 or report is None:
        res.failures.append(f"{what} child failed (exit {proc.returncode}):\n{proc.stderr[-2500:]}")
        return res
    res.calls = report["calls"]
    res.failures += report["failures"]
    res.notes += report["notes"]
    return res


def run_leak_check_for(module_name: str, key: str, timeout: float = 120.0) -> SweepResult:
    return _run_reporting_child(SweepResult(module_name, key), ["leaks", module_name, key], timeout,
                                "leak check")


def run_parallel(fn, keys, workers=None) -> dict:
    """fn(module, key) for every key, one child process per core at a time."""
    workers = workers or max(1, min(len(keys), os.cpu_count() or 1))
    out = {}
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {pool.submit(fn, m, k): (m, k) for m, k in keys}
        for fut in concurrent.futures.as_completed(futures):
            m, k = futures[fut]
            try:
                out[(m, k)] = fut.result()
            except Exception as e:  # a fault of the driver itself, reported per callable
                out[(m, k)] = SweepResult(m, k, failures=[f"driver error: {e!r}"])
    return out


def run_selected(request, test_name: str, fn, title: str, all_keys) -> dict:
    """fn over the callables whose `test_name` items pytest collected (all of
    them when none is), in parallel; prints the figures past output capture."""
    keys = [(item.callspec.params["module_name"], item.callspec.params["key"])
            for item in request.session.items
            if getattr(item, "originalname", None) == test_name and hasattr(item, "callspec")]
    keys = keys or list(all_keys)
    t0 = time.monotonic()
    results = run_parallel(fn, keys)
    wall = time.monotonic() - t0
    calls = sum(r.calls for r in results.values())
    fails = sum(len(r.failures) for r in results.values())
    capture = request.config.pluginmanager.get_plugin("capturemanager")
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    if capture is not None and reporter is not None:
        with capture.global_and_fixture_disabled():
            reporter.write_line("")
            reporter.write_line(f"{title}: {len(keys)} callables, {calls} calls, "
                                f"{fails} failures, {wall:.1f} s")
    return results


@functools.cache
def all_targets() -> tuple[list[tuple[str, str]], list[str]]:
    """(module, key) of every registered callable that has a template, and the
    problems found on the way (import errors, missing or stale templates)."""
    problems, keys = [], []
    templates = {}
    for t in load_template_files():
        if t.module_name in templates:
            problems.append(f"{t.module_name}: two template files ({templates[t.module_name].path.name}, {t.path.name})")
        templates[t.module_name] = t
    modules = installed_modules()
    for name in modules:
        try:
            mod = importlib.import_module(name)
        except Exception as e:
            problems.append(f"{name}: import failed: {e!r}")
            continue
        t = templates.get(name)
        if t is None:
            problems.append(f"{name}: no template file declares MODULE = {name!r}")
            continue
        if t.index_arrays is None:
            problems.append(f"{t.path.name}: no INDEX_ARRAYS (declare the integer arrays whose "
                            f"values address memory, or an empty dict)")
        table = t.make()
        for key in registered_callables(mod):
            if key in table:
                keys.append((name, key))
            else:
                problems.append(f"{name}.{key}: registered but has no template")
        for key in table:
            if key not in registered_callables(mod):
                problems.append(f"{name}.{key}: template for a callable the module does not register")
    for name in templates:
        if name not in modules:
            problems.append(f"{name}: template file for a module that is not installed")
    return keys, problems


# ---------------------------------------------------------------------------
# Concurrent writers of index arrays

RACE_SECONDS = 3.0 if under_sanitizer() else 0.6


@functools.cache
def index_targets() -> list[tuple[str, str, str]]:
    """(module, function, argument) of every declared INDEX_ARRAYS entry of an
    installed module (the argument as its name or positional index, in text)."""
    modules = set(installed_modules())
    out = []
    for t in load_template_files():
        if t.module_name not in modules:
            continue
        for func, params in sorted((t.index_arrays or {}).items()):
            for param in sorted(params, key=str):
                out.append((t.module_name, func, str(param)))
    return out


def run_race_for(module_name: str, func: str, param: str,
                 seconds: float = RACE_SECONDS, timeout: float = 120.0) -> SweepResult:
    """The concurrent-writer check of one index argument (a hang under the
    writer shows as the timeout)."""
    return _run_reporting_child(SweepResult(module_name, f"{func}[{param}]"),
                                ["race", module_name, func, param, str(seconds)], timeout,
                                "concurrent-writer check")


def main(argv):
    keys, problems = all_targets()
    for p in problems:
        print("PROBLEM:", p)
    fn = run_leak_check_for if "--leaks" in argv else run_sweep_for
    t0 = time.monotonic()
    results = run_parallel(fn, keys)
    wall = time.monotonic() - t0
    calls = sum(r.calls for r in results.values())
    fails = [(k, f) for k, r in sorted(results.items()) for f in r.failures]
    for (m, k), f in fails:
        print(f"FAIL {m}.{k}: {f}")
    for (m, k), r in sorted(results.items()):
        for n in r.notes:
            print(f"note {m}.{k}: {n}")
    print(f"callables: {len(keys)}  calls: {calls}  failures: {len(fails)}  wall: {wall:.1f} s")
    return 1 if fails or problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
