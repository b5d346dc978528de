#!/usr/bin/env bash
# Installs what is needed, starts the test services, builds, and runs the whole suite.
# HALVORN_BUILD_DIR, HALVORN_CMAKE_ARGS and HALVORN_CTEST_ARGS adjust one run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
eval "$(bash scripts/start-services.sh)"

build=${HALVORN_BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${HALVORN_CMAKE_ARGS:-}
cmake --build "$build" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/cmake/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" ${HALVORN_CTEST_ARGS:-}
