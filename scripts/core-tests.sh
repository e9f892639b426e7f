#!/usr/bin/env bash
# Builds and runs the native tests of the pure C++ core: once as is, once
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
PATH="$PWD/.venv/bin:$PATH"
for variant in plain sanitize; do
  dir=build/native-$variant
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  cmake -S tests/native -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORIX_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 "$dir/core_tests"
done
