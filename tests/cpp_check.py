"""The small C++ check programs of the tests: compiled with the modules'
arithmetic flags and run; a program prints "ok" and exits 0 when every check
holds."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

needs_compiler = pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")


def run_check_program(source, tmp_path, opt):
    """Builds tests/<source> at optimisation level `opt` and asserts that it
    reports every check held."""
    exe = tmp_path / pathlib.Path(source).stem
    subprocess.run(
        ["g++", "-std=c++20", opt, "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror",
         f"-I{ROOT}", str(ROOT / "tests" / source), "-o", str(exe)],
        check=True,
    )
    result = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"
