"""Helpers shared by the patch and pooling tests."""
import re

import numpy as np
import pytest


def raises(exc, msg):
    """pytest.raises matching the whole message."""
    return pytest.raises(exc, match="^" + re.escape(msg) + "$")


def dtype_refused():
    """The exact-buffer element-type error, matched up to its expected type's name."""
    return pytest.raises(ValueError, match="^" + re.escape("Buffer dtype mismatch, expected "))


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


def bits(a):
    """The values' bit patterns, so that NaN and -0.0 compare exactly."""
    return np.ascontiguousarray(a).view(np.uint64)
