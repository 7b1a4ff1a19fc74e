"""Caller index arrays rewritten while a call runs: for every integer-array
argument a template declares in INDEX_ARRAYS, four threads call the function
while a fifth flips one entry of that array between its valid value and one far
out of range (np.copyto, which runs without the interpreter lock). Every call
must return or raise ValueError; the child process must live; a call after the
writer stopped gives the bits of a call before it."""
import pytest

import robustness_lib as rl

TARGETS = rl.index_targets()


@pytest.fixture(scope="module")
def race_results(request):
    keys = [(m, f"{f}[{p}]") for m, f, p in TARGETS]

    def run(module_name, key):
        func, param = key[:-1].split("[", 1)
        return rl.run_race_for(module_name, func, param)

    return rl.run_selected(request, "test_concurrent_index_writer", run,
                           "concurrent index writers", keys)


@pytest.mark.parametrize("module_name,key", [(m, f"{f}[{p}]") for m, f, p in TARGETS],
                         ids=[f"{m}.{f}[{p}]" for m, f, p in TARGETS])
def test_concurrent_index_writer(race_results, module_name, key):
    result = race_results[(module_name, key)]
    assert not result.failures, f"{module_name}.{key}:\n" + "\n".join(result.failures)
    assert result.calls > 0
