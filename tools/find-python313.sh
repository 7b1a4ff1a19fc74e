#!/usr/bin/env bash
# Prints the path of a working CPython 3.13: python3.13 on PATH if it runs,
# else a pyenv-installed 3.13, else Debian's python3.13 (installed on demand).
set -euo pipefail

runs_313() {
  "$1" -c 'import sys; raise SystemExit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

if command -v python3.13 >/dev/null 2>&1 && runs_313 python3.13; then
  python3.13 -c 'import sys; print(sys.executable)'
  exit 0
fi

if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root)
  for candidate in $(ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV); do
    if runs_313 "$candidate"; then
      echo "$candidate"
      exit 0
    fi
  done
fi

echo "no CPython 3.13 found; installing Debian's python3.13" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update >&2
apt-get install -y python3.13 python3.13-venv python3.13-dev >&2
runs_313 /usr/bin/python3.13
echo /usr/bin/python3.13
