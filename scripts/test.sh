#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test (unit, integration with the
# real encoders, end to end with real clients), the racing tests under ThreadSanitizer and a short
# run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/format.sh --check
scripts/tools.sh build/bin
for npm_dir in tests/e2e tools/compress; do
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
done
scripts/build.sh test

status=0
# The fuzz smoke run first, so that CTest's summary closes the output.
scripts/fuzz.sh "${FUZZ_SMOKE_SECONDS:-10}" || status=$?
# Every test binary whose tests race threads (servers, writers, watches, workers, scans), again
# under ThreadSanitizer, which also reports lock-order inversions; only their targets are built.
# Death tests re-run the binary instead of forking it: a fork after threads is unsafe under it.
tsan_tests=(
  platform/platform_test platform/http/platform_http_test platform/grpcweb/platform_grpcweb_test
  app/util/util_test app/epeg/epeg_test app/task/task_test app/web/web_test
  cmd/core/core_test
)
# Left out, with the reason:
#   CoreHardening.*  measure the resident memory and thread count of a core child process, which
#                    the sanitizer's shadow memory and its own threads distort; the server they
#                    drive is raced in-process by platform_http_test and FrontServer.
declare -A tsan_excluded=(
  [core_test]='CoreHardening.*'
)
scripts/build.sh tsan "${tsan_tests[@]##*/}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
tsan_start=$SECONDS
for test in "${tsan_tests[@]}"; do
  name=${test##*/}
  PELVO_BIN_DIR="$PWD/build/bin" "build/tsan/$test" --gtest_brief=1 \
    --gtest_death_test_style=threadsafe --gtest_filter="-${tsan_excluded[$name]:-}" || status=$?
done
echo "ThreadSanitizer tests: $((SECONDS - tsan_start)) s"
unset TSAN_OPTIONS
(cd build/test && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?
exit $status
