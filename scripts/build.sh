#!/usr/bin/env bash
# Configures (once) and builds into build/ everything, or only the targets named as arguments
# (scripts/run-app.sh builds the program alone, in the same configuration). This is the
# development and test build: it honours the test-only settings (TESSMEREL_TEST_SWITCHES=ON)
# unless the variable TESSMEREL_TEST_SWITCHES says OFF. An installed build is configured
# without the option.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TESSMEREL_BUILD_DIR:-$here/build}"
switches="${TESSMEREL_TEST_SWITCHES:-ON}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
    -DTESSMEREL_TEST_SWITCHES="$switches"
elif ! grep -qx "TESSMEREL_TEST_SWITCHES:BOOL=$switches" "$build/CMakeCache.txt"; then
  cmake "$build" -DTESSMEREL_TEST_SWITCHES="$switches"
fi
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
