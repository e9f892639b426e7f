#!/usr/bin/env bash
# Builds and runs the native tests of the pure C++ core.
set -euo pipefail
cd "$(dirname "$0")/.."
PATH="$PWD/.venv/bin:$PATH"
cmake -S tests/native -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/native >/dev/null
build/native/core_tests
