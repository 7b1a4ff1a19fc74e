"""The metric primitives (edge results, floor and root forms, agreement of the
contiguous, strided, panel and column entry points), checked by a small C++
program compiled with the modules' flags."""
import pytest
from cpp_check import needs_compiler, run_check_program


@needs_compiler
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_metric_primitives(tmp_path, opt):
    run_check_program("common/metrics_check.cpp", tmp_path, opt)
