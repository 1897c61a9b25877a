#!/usr/bin/env bash
# Builds the project with its tests and runs them all through CTest.
#   bash tools/run-tests.sh            (build dir: build)
#   QN_BUILD_DIR=build-x QN_CMAKE_ARGS="-DQN_SANITIZE=ON" bash tools/run-tests.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QN_BUILD_DIR:-$root/build}"
jobs="${QN_JOBS:-$(nproc)}"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -Wno-dev -DCMAKE_BUILD_TYPE="${QN_BUILD_TYPE:-RelWithDebInfo}" ${QN_CMAKE_ARGS:-}
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
