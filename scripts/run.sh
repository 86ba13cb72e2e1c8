#!/usr/bin/env bash
# Installs what is missing, builds the service, provisions the encoders and starts the service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/tools.sh build/bin
# The packages of scripts/compress.sh's client; it installs them itself if this fails (offline).
scripts/generate_messages.sh tools/compress >/dev/null || echo "tools/compress not installed; compress.sh retries" >&2
scripts/build.sh release
mkdir -p build/cache
exec build/release/cmd/core/core -port "${PORT:-8080}" -binDir build/bin -cacheDir build/cache "$@"
