"""Every registered callable of every built module, called with hostile
arguments derived from its valid template: it must return or raise an ordinary
exception (no crash, abort or hang) and leave the caller's arrays unchanged."""
import time

import pytest

import robustness_lib as rl

TARGETS, PROBLEMS = rl.all_targets()


def test_every_registered_callable_has_a_template():
    assert rl.installed_modules(), "no extension module installed"
    assert not PROBLEMS, "\n".join(PROBLEMS)


def selected_targets(request, test_name):
    keys = [(item.callspec.params["module_name"], item.callspec.params["key"])
            for item in request.session.items
            if getattr(item, "originalname", None) == test_name and hasattr(item, "callspec")]
    return keys or TARGETS


@pytest.fixture(scope="module")
def sweep_results(request):
    keys = selected_targets(request, "test_hostile_calls")
    t0 = time.monotonic()
    results = rl.run_parallel(rl.run_sweep_for, keys)
    wall = time.monotonic() - t0
    calls = sum(r.calls for r in results.values())
    fails = sum(len(r.failures) for r in results.values())
    rl.report(request.config, f"bad-input sweep: {len(keys)} callables, {calls} calls, "
              f"{fails} failures, {wall:.1f} s")
    return results


@pytest.mark.parametrize("module_name,key", TARGETS, ids=[f"{m}.{k}" for m, k in TARGETS])
def test_hostile_calls(sweep_results, module_name, key):
    result = sweep_results[(module_name, key)]
    assert result.calls > 1
    assert not result.failures, f"{module_name}.{key}:\n" + "\n".join(result.failures)
