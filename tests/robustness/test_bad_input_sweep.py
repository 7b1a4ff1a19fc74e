"""Every registered callable of every built module, called with hostile
arguments derived from its valid template: it must return or raise an ordinary
exception (no crash, abort or hang) and leave the caller's arrays unchanged."""
import pytest

import robustness_lib as rl

TARGETS, PROBLEMS = rl.all_targets()


def test_every_registered_callable_has_a_template():
    assert rl.installed_modules(), "no extension module installed"
    assert not PROBLEMS, "\n".join(PROBLEMS)


@pytest.fixture(scope="module")
def sweep_results(request):
    return rl.run_selected(request, "test_hostile_calls", rl.run_sweep_for, "bad-input sweep", TARGETS)


@pytest.mark.parametrize("module_name,key", TARGETS, ids=[f"{m}.{k}" for m, k in TARGETS])
def test_hostile_calls(sweep_results, module_name, key):
    result = sweep_results[(module_name, key)]
    assert result.calls > 1
    assert not result.failures, f"{module_name}.{key}:\n" + "\n".join(result.failures)
