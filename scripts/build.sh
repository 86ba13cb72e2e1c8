#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<flavour>:
#   release  optimised, for running the service and the benchmarks
#   test     with AddressSanitizer and UndefinedBehaviorSanitizer, for the test suite
#   fuzz     clang with libFuzzer, for the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  test)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVO_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVO_FUZZ=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [release|test|fuzz]" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" -G Ninja -DPELVO_BIN_DIR="$PWD/build/bin" "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)"
