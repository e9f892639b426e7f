#!/usr/bin/env bash
# Runs the boundary fuzz test and the strategy tests (tests/execution)
# against the extension modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Needs scripts/setup.sh first; extra arguments go
# to pytest. The sanitized package is installed apart (build/sanitize/site,
# first on PYTHONPATH), never into .venv/.
set -euo pipefail
cd "$(dirname "$0")/.."
site=build/sanitize/site

.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --upgrade --target "$site" --config-settings=build-dir=build/sanitize/build \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.QUORIX_SANITIZE=ON \
  --config-settings=cmake.define.QUORIX_WERROR=ON . \
  2> >(grep -v "^WARNING: Location '" >&2)

# The modules need the sanitizer runtime loaded before anything else in the
# interpreter, and the C++ runtime with it (the runtime's hook on throwing
# finds the real one only if it is there at start). scripts/sanitize/ keeps
# it to Python processes. CPython keeps its objects until exit by design, so
# leaks are not reported.
export QUORIX_SANITIZER_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
export QUORIX_SANITIZER_PYTHON="$PWD/.venv/bin/python"
export PYTHONPATH="$PWD/scripts/sanitize:$PWD/$site${PYTHONPATH:+:$PYTHONPATH}"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
python=scripts/sanitize/python
"$python" -c 'import quorix, sys; sys.exit(0 if quorix.__path__[0].startswith(sys.argv[1]) else
    "the sanitized build is not the one imported")' "$PWD/$site"
exec "$python" -m pytest tests/test_boundary_fuzz.py tests/execution "$@"
