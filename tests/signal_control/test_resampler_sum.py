"""The resampler's running sum in every lane width the processor runs, bit for
bit against the plain loop, checked by a small C++ program."""
import pytest
from cpp_check import needs_compiler, run_check_program


@needs_compiler
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_running_sum_in_index_order(tmp_path, opt):
    run_check_program("signal_control/resampler_sum_check.cpp", tmp_path, opt)
