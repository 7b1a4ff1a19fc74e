"""The metric primitives (edge results, floor and root forms, agreement of the
contiguous, strided, panel and column entry points), checked by a small C++
program compiled with the modules' flags."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_metric_primitives(tmp_path, opt):
    exe = tmp_path / "metrics_check"
    subprocess.run(
        ["g++", "-std=c++20", opt, "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror",
         f"-I{ROOT}", str(ROOT / "tests/common/metrics_check.cpp"), "-o", str(exe)],
        check=True,
    )
    result = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"
