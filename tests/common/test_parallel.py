"""The row-parallel runner's policy decisions and failure path, checked by a
small C++ program compiled with the modules' flags."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")
def test_parallel_for_rows_policies(tmp_path):
    exe = tmp_path / "parallel_policy"
    subprocess.run(
        ["g++", "-std=c++20", "-O2", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror",
         "-pthread", f"-I{ROOT}", str(ROOT / "tests/common/parallel_policy.cpp"), "-o", str(exe)],
        check=True,
    )
    result = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"
