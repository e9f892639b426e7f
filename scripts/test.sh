#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), checks the C++ formatting and runs
# the test suite on parallel workers (pytest-xdist). Extra arguments go to
# pytest (`-n 0` runs it in one process). QUORIX_TEST_WORKERS sets the count of
# workers; by default it comes from the machine (scripts/test_workers.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

files=$(git ls-files -co --exclude-standard '*.cpp' '*.hpp')
if [ -n "$files" ]; then
  .venv/bin/clang-format --dry-run --Werror $files
fi

scripts/core-tests.sh
# Each file's tests stay on one worker, in order: files share expensive
# module fixtures (built projects, loaded servers) among their tests.
workers=${QUORIX_TEST_WORKERS:-$(.venv/bin/python scripts/test_workers.py)}
.venv/bin/python -m pytest -n "$workers" --dist loadfile "$@"
