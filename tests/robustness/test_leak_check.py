"""Each registered callable called a few thousand times on valid and invalid
inputs in a child process: traced Python memory, heap in use and resident size
stay flat after warm-up, and the arguments' reference counts are unchanged."""
import time

import pytest

import robustness_lib as rl
from test_bad_input_sweep import TARGETS, selected_targets


@pytest.fixture(scope="module")
def leak_results(request):
    keys = selected_targets(request, "test_no_leaks")
    t0 = time.monotonic()
    results = rl.run_parallel(rl.run_leak_check_for, keys)
    wall = time.monotonic() - t0
    calls = sum(r.calls for r in results.values())
    rl.report(request.config, f"leak check: {len(keys)} callables, {calls} calls, {wall:.1f} s")
    return results


@pytest.mark.parametrize("module_name,key", TARGETS, ids=[f"{m}.{k}" for m, k in TARGETS])
def test_no_leaks(leak_results, module_name, key):
    result = leak_results[(module_name, key)]
    assert not result.failures, f"{module_name}.{key}:\n" + "\n".join(result.failures)
