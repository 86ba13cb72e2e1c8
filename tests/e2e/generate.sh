#!/usr/bin/env sh
# Generates the message classes the tests import into gen/ (git-ignored), installing the pinned
# client packages first when they are missing.
set -eu
cd "$(dirname "$0")"
if [ ! -x node_modules/.bin/protoc-gen-es ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
mkdir -p gen
protoc --plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es \
  --es_out=gen --es_opt=target=js+dts,import_extension=js \
  -I ../../app/rpcpb rpc.proto
