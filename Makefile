# The README's commands: `make test` and `make bench` (both run `make build`).
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python

SOURCE_DIRS := common learning distances dh_chains urdf_planning layers_trees signal_control zephalux
SOURCES := $(shell find $(SOURCE_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: build test bench clean sanitize

# An environment with CPython 3.13 and the build and test requirements:
# $(call python_env,DIR) makes DIR/.created and DIR/.requirements.
define python_env
$(1)/.created:
	@py=$$$$(tools/find-python313.sh) && echo "using $$$$py" && "$$$$py" -m venv --clear $(1)
	@touch $$@

$(1)/.requirements: $(1)/.created requirements/build.txt requirements/test.txt
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q -r requirements/build.txt -r requirements/test.txt
	@touch $$@
endef

$(eval $(call python_env,$(VENV)))

$(VENV)/.bench-requirements: $(VENV)/.requirements requirements/bench.txt
	$(PY) -m pip install -q -r requirements/bench.txt
	@touch $@

# Development builds: the vector-width cap of the tests and benchmarks is on.
DEV_BUILD := ZX_VECTOR_WIDTH_CAP=ON

$(VENV)/.built: $(VENV)/.requirements $(SOURCES)
	$(DEV_BUILD) $(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

build: $(VENV)/.built

test: build
	$(PY) -P -m pytest -q -p no:cacheprovider tests

bench: build $(VENV)/.bench-requirements
	$(PY) bench/run.py $(BENCH_ARGS)

# The whole test suite against modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in an environment and build tree of their own.
SAN_VENV := .venv-sanitize
SAN_PY   := $(SAN_VENV)/bin/python

$(eval $(call python_env,$(SAN_VENV)))

$(SAN_VENV)/.built: $(SAN_VENV)/.requirements $(SOURCES)
	ZX_SANITIZE=ON $(DEV_BUILD) $(SAN_PY) -m pip install -q --no-build-isolation --no-deps \
	    --config-settings=build-dir=build/sanitize .
	@touch $@

sanitize: $(SAN_VENV)/.built
	tools/run-sanitized.sh $(SAN_PY) -P -m pytest -q -p no:cacheprovider tests

clean:
	rm -rf build $(VENV) $(SAN_VENV)
