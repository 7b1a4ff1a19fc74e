"""The small C++ check programs of the tests: compiled with the modules'
arithmetic flags and run; a program prints "ok" and exits 0 when every check
holds."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

needs_compiler = pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")

FLAGS = ["-std=c++20", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror", "-Wno-psabi"]


def build_check_program(source, out_dir, opt, *extra):
    """tests/<source> built at optimisation level `opt` (and `extra` flags)
    into `out_dir`; the program's path."""
    exe = pathlib.Path(out_dir) / pathlib.Path(source).stem
    subprocess.run(["g++", *FLAGS, opt, *extra, f"-I{ROOT}", str(ROOT / "tests" / source), "-o", str(exe)],
                   check=True)
    return exe


def run_built_program(exe, *args, env=None, timeout=120):
    """Runs a built check program and asserts that it reports every check held."""
    result = subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=timeout, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"


def run_check_program(source, tmp_path, opt, *extra):
    """Builds tests/<source> at optimisation level `opt` and runs it."""
    run_built_program(build_check_program(source, tmp_path, opt, *extra))
