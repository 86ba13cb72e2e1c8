#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<flavour>:
#   release  optimised, for running the service and the benchmarks
#   test     with AddressSanitizer and UndefinedBehaviorSanitizer, for the test suite
#   fuzz     clang with libFuzzer, for the fuzz targets
#   tsan     clang with ThreadSanitizer and the lock annotations checked, for the racing tests
# Targets after the flavour build only those (scripts/build.sh tsan task_test); default: all.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
shift || true
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  test)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVO_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVO_FUZZ=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVO_TSAN=ON -DPELVO_BENCH=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [release|test|fuzz|tsan] [target...]" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" -G Ninja -DPELVO_BIN_DIR="$PWD/build/bin" "${args[@]}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "build/$flavour" -j "$(nproc)" "${targets[@]}"
