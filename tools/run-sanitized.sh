#!/usr/bin/env bash
# Runs a command (normally the sanitizer environment's python) with the
# AddressSanitizer runtime preloaded, as the modules of `make sanitize` need:
# the interpreter itself is not instrumented, so the runtime must be the first
# library loaded, and the C++ runtime with it (ASan intercepts __cxa_throw and
# must find the real one at start-up, before any module brings libstdc++ in:
# otherwise the first C++ exception aborts the process). Leak detection is off (the interpreter keeps its own objects
# until exit); UndefinedBehaviorSanitizer stops at the first error; a request
# for an impossible size makes malloc return NULL (MemoryError) instead of
# aborting.
#   tools/run-sanitized.sh .venv-sanitize/bin/python -m pytest -q tests/learning
set -euo pipefail

preload=""
for lib in libasan.so libstdc++.so.6; do
  path=$(g++ -print-file-name=$lib)
  if [[ ! -e "$path" ]]; then
    echo "run-sanitized: $lib not found (g++ -print-file-name=$lib gave '$path')" >&2
    exit 2
  fi
  preload="${preload:+$preload:}$(realpath "$path")"
done

export LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:abort_on_error=0:halt_on_error=1:print_summary=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# pymalloc hands out small blocks from its own arenas, which hides their
# overflows from ASan; the system allocator makes every object an ASan block.
export PYTHONMALLOC=malloc
exec "$@"
