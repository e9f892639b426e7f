#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), checks the C++ formatting and runs
# the test suite. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

files=$(git ls-files -co --exclude-standard '*.cpp' '*.hpp')
if [ -n "$files" ]; then
  .venv/bin/clang-format --dry-run --Werror $files
fi

scripts/core-tests.sh
.venv/bin/python -m pytest "$@"
