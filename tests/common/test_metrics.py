"""The metric primitives (edge results, floor and root forms, agreement of the
contiguous, strided, panel and column entry points and of every compiled vector
width the CPU runs, the power one half without a pow per value, the run-time
choice of the width), checked by a small C++ program compiled with the
modules' flags."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIDTH_VARIABLE = "ZX_MAX_VECTOR_BITS"


@pytest.fixture(scope="module", params=["-O0", "-O3"])
def metrics_check(request, tmp_path_factory):
    if shutil.which("g++") is None:
        pytest.skip("needs a C++ compiler")
    exe = tmp_path_factory.mktemp("metrics") / f"metrics_check{request.param}"
    subprocess.run(
        ["g++", "-std=c++20", request.param, "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror",
         "-Wno-psabi", f"-I{ROOT}", str(ROOT / "tests/common/metrics_check.cpp"), "-o", str(exe)],
        check=True,
    )
    return exe


def run_check(exe, *args, cap=None):
    env = {k: v for k, v in os.environ.items() if k != WIDTH_VARIABLE}
    if cap is not None:
        env[WIDTH_VARIABLE] = cap
    result = subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"


def test_metric_primitives(metrics_check):
    run_check(metrics_check)


def test_width_cap_is_read_at_every_choice(metrics_check):
    run_check(metrics_check, "capped", cap="128")
