#!/usr/bin/env bash
# Installs what is missing, builds the service, provisions the encoders and starts the service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/tools.sh build/bin
scripts/build.sh release
mkdir -p build/cache
exec build/release/cmd/core/core -port "${PORT:-8080}" -binDir build/bin -cacheDir build/cache "$@"
