"""The metric primitives (edge results, floor and root forms, agreement of the
contiguous, strided, panel and column entry points and of every compiled vector
width the CPU runs, the power one half without a pow per value, the run-time
choice of the width), checked by a small C++ program compiled with the
modules' flags."""
import os

import pytest
from cpp_check import build_check_program, needs_compiler, run_built_program

WIDTH_VARIABLE = "ZX_MAX_VECTOR_BITS"


@pytest.fixture(scope="module", params=["-O0", "-O3"])
def metrics_check(request, tmp_path_factory):
    """The check program as the development build compiles the kernels: with
    the vector-width cap."""
    return build_check_program("common/metrics_check.cpp", tmp_path_factory.mktemp("metrics"), request.param,
                               "-DZX_VECTOR_WIDTH_CAP")


def run_check(exe, *args, cap=None):
    env = {k: v for k, v in os.environ.items() if k != WIDTH_VARIABLE}
    if cap is not None:
        env[WIDTH_VARIABLE] = cap
    run_built_program(exe, *args, env=env)


@needs_compiler
def test_metric_primitives(metrics_check):
    run_check(metrics_check)


@needs_compiler
def test_width_cap_is_read_at_every_choice(metrics_check):
    run_check(metrics_check, "capped", cap="128")


@needs_compiler
def test_build_without_the_cap_ignores_the_variable(tmp_path):
    # As a plain package build compiles the kernels: the widest unit with
    # ZX_MAX_VECTOR_BITS=128 set, and the program holds no trace of the name.
    exe = build_check_program("common/metrics_check.cpp", tmp_path, "-O0")
    run_check(exe, "capped", cap="128")
    assert WIDTH_VARIABLE.encode() not in exe.read_bytes()
