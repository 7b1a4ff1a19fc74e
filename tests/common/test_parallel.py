"""The row-parallel runner's policy decisions and failure path, checked by a
small C++ program compiled with the modules' flags."""
from cpp_check import needs_compiler, run_check_program


@needs_compiler
def test_parallel_for_rows_policies(tmp_path):
    run_check_program("common/parallel_policy.cpp", tmp_path, "-O2", "-pthread")
