# The README's commands: `make test` and `make bench` (both run `make build`).
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python

SOURCE_DIRS := common learning distances dh_chains urdf_planning layers_trees signal_control zephalux
SOURCES := $(shell find $(SOURCE_DIRS) -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: build test bench clean

$(VENV)/.created:
	@py=$$(tools/find-python313.sh) && echo "using $$py" && "$$py" -m venv --clear $(VENV)
	@touch $@

$(VENV)/.requirements: $(VENV)/.created requirements/build.txt requirements/test.txt requirements/bench.txt
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements/build.txt -r requirements/test.txt -r requirements/bench.txt
	@touch $@

$(VENV)/.built: $(VENV)/.requirements $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

build: $(VENV)/.built

test: build
	$(PY) -P -m pytest -q -p no:cacheprovider tests

bench: build
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
