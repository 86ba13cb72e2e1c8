#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds (default
# 60), seeded from fuzz/corpus/<target> and testdata/. New inputs collect in build/fuzz-corpus.
# Exits non-zero when any target finds a crash, a leak or a time-out.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
scripts/build.sh fuzz
status=0
for bin in build/fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=build/fuzz-corpus/$name
  mkdir -p "$work" "build/fuzz-artifacts/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  [ -d testdata ] && seeds+=(testdata)
  echo "== $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build/fuzz-artifacts/$name/" "$work" "${seeds[@]}" \
       >"build/fuzz-artifacts/$name.log" 2>&1; then
    echo "FAILED: $name (see build/fuzz-artifacts/$name.log)"
    tail -n 40 "build/fuzz-artifacts/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz-artifacts/$name.log" || true
  fi
done
exit $status
