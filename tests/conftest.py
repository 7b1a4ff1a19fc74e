"""Shared test configuration."""
import os

import pytest

UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "no_sanitizer: needs a real failed allocation (the address sanitizer ends the process "
        "on an impossible allocation instead of letting it fail)")


def pytest_collection_modifyitems(config, items):
    if not UNDER_SANITIZER:
        return
    skip = pytest.mark.skip(reason="impossible allocations end the process under the address sanitizer")
    for item in items:
        if "no_sanitizer" in item.keywords:
            item.add_marker(skip)


def misaligned(a):
    """A C-contiguous float64 copy of a whose data sits one byte off alignment."""
    import numpy as np
    raw = np.zeros(a.nbytes + 8, dtype=np.uint8)
    view = raw[1:1 + a.nbytes].view(np.float64).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


def readonly_zeros(shape, dtype=float):
    """A zero-filled array that refuses writes (for output-buffer checks)."""
    import numpy as np
    a = np.zeros(shape, dtype)
    a.flags.writeable = False
    return a


class AlteredNumPy:
    """A module's `np` with some of NumPy's functions replaced (by keyword);
    every other attribute is NumPy's own."""

    def __init__(self, **functions):
        self.functions = functions

    def __getattr__(self, attr):
        import numpy as np
        return self.functions.get(attr) or getattr(np, attr)


@pytest.fixture
def numpy_spy(monkeypatch):
    """spy(module) puts a proxy in place of the module's global `np` that
    records the name of every attribute looked up through it (and hands out
    NumPy's own); returns the list of names, in lookup order."""
    import numpy as np

    def spy(module):
        calls = []

        class Spy:
            def __getattr__(self, attr):
                calls.append(attr)
                return getattr(np, attr)

        monkeypatch.setattr(module, "np", Spy())
        return calls

    return spy
