"""Each registered callable called a few thousand times on valid and invalid
inputs in a child process: traced Python memory, heap in use and resident size
stay flat after warm-up, and the arguments' reference counts are unchanged."""
import pytest

import robustness_lib as rl

TARGETS, _ = rl.all_targets()


@pytest.fixture(scope="module")
def leak_results(request):
    return rl.run_selected(request, "test_no_leaks", rl.run_leak_check_for, "leak check", TARGETS)


@pytest.mark.parametrize("module_name,key", TARGETS, ids=[f"{m}.{k}" for m, k in TARGETS])
def test_no_leaks(leak_results, module_name, key):
    result = leak_results[(module_name, key)]
    assert not result.failures, f"{module_name}.{key}:\n" + "\n".join(result.failures)
