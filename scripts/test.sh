#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the page tests (Vitest),
# then the C++ unit, integration and end-to-end tests (CTest). End-to-end tests start
# their own virtual display and their own throw-away sshd where they need one.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

./scripts/setup.sh
TESSMEREL_TEST_SWITCHES=ON ./scripts/build.sh
build="${TESSMEREL_BUILD_DIR:-$here/build}"

if [ -f pages/package.json ]; then
  (cd pages && npx vitest run)
fi

cd "$build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
