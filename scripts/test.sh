#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test (unit, integration with the
# real encoders, end to end with real clients), the racing tests under ThreadSanitizer and a short
# run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/format.sh --check
if [ -x scripts/tools.sh ]; then scripts/tools.sh build/bin; fi
if [ -f tests/e2e/package-lock.json ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
scripts/build.sh test

status=0
# The fuzz smoke run first, so that CTest's summary closes the output.
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh "${FUZZ_SMOKE_SECONDS:-10}" || status=$?
fi
# The tests that race threads, again under ThreadSanitizer (which also reports lock-order
# inversions); only their targets are built, to keep the extra build small.
scripts/build.sh tsan task_test platform_test web_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
PELVO_BIN_DIR="$PWD/build/bin" build/tsan/app/task/task_test --gtest_brief=1 || status=$?
# The channel, and the child registry that a clean stop empties while workers start children.
build/tsan/platform/platform_test --gtest_brief=1 --gtest_filter='Chan.*:ProcessTest.*' || status=$?
# The RPC handlers' threads (name collector, progress reporter, subscriber slot) and the embedded
# store's one-time decode.
PELVO_BIN_DIR="$PWD/build/bin" build/tsan/app/web/web_test --gtest_brief=1 \
  --gtest_filter='RPCTest.*:Assets.*' || status=$?
unset TSAN_OPTIONS
(cd build/test && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?
exit $status
