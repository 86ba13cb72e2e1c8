#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test (unit, integration with the
# real encoders, end to end with real clients) and a short run of every fuzz target.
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
(cd build/test && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?
exit $status
