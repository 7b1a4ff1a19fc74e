# The README's commands: `make test` and `make bench` (both run `make build`).
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python

SOURCE_DIRS := common learning distances dh_chains urdf_planning layers_trees signal_control zephalux
SOURCES := $(shell find $(SOURCE_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: build test bench clean sanitize

$(VENV)/.created:
	@py=$$(tools/find-python313.sh) && echo "using $$py" && "$$py" -m venv --clear $(VENV)
	@touch $@

$(VENV)/.requirements: $(VENV)/.created requirements/build.txt requirements/test.txt
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements/build.txt -r requirements/test.txt
	@touch $@

$(VENV)/.bench-requirements: $(VENV)/.requirements requirements/bench.txt
	$(PY) -m pip install -q -r requirements/bench.txt
	@touch $@

$(VENV)/.built: $(VENV)/.requirements $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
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

$(SAN_VENV)/.created:
	@py=$$(tools/find-python313.sh) && echo "using $$py" && "$$py" -m venv --clear $(SAN_VENV)
	@touch $@

$(SAN_VENV)/.requirements: $(SAN_VENV)/.created requirements/build.txt requirements/test.txt
	$(SAN_PY) -m pip install -q --upgrade pip
	$(SAN_PY) -m pip install -q -r requirements/build.txt -r requirements/test.txt
	@touch $@

$(SAN_VENV)/.built: $(SAN_VENV)/.requirements $(SOURCES)
	ZX_SANITIZE=ON $(SAN_PY) -m pip install -q --no-build-isolation --no-deps \
	    --config-settings=build-dir=build/sanitize .
	@touch $@

sanitize: $(SAN_VENV)/.built
	tools/run-sanitized.sh $(SAN_PY) -P -m pytest -q -p no:cacheprovider tests

clean:
	rm -rf build $(VENV) $(SAN_VENV)
