"""The resampler's running sum in every lane width the processor runs, bit for
bit against the plain loop, checked by a small C++ program compiled with the
modules' flags."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_running_sum_in_index_order(tmp_path, opt):
    exe = tmp_path / "resampler_sum_check"
    subprocess.run(
        ["g++", "-std=c++20", opt, "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror",
         f"-I{ROOT}", str(ROOT / "tests/signal_control/resampler_sum_check.cpp"), "-o", str(exe)],
        check=True,
    )
    result = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr
    assert result.stdout.strip() == "ok"
