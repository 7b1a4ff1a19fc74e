"""The kernels of zephalux.accel._recurrent_cells below the module: every
compiled vector width of the gate sums (a module call runs only the widest
the processor has) and the activations, checked bit for bit by a small C++
program compiled with the modules' flags."""
import pytest
from cpp_check import needs_compiler, run_check_program


@needs_compiler
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_recurrent_kernels(tmp_path, opt):
    run_check_program("layers_trees/recurrent_kernels_check.cpp", tmp_path, opt)
