#!/usr/bin/env sh
# Generates the JavaScript message classes of the wire contract into FOLDER/gen (git-ignored) for
# a Node package that imports them (tests/e2e, tools/compress), installing the package's pinned
# npm packages first when they are missing.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
contract="$(cd "$(dirname "$0")/../app/rpcpb" && pwd)"
cd "$1"
if [ ! -x node_modules/.bin/protoc-gen-es ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
mkdir -p gen
protoc --plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es \
  --es_out=gen --es_opt=target=js+dts,import_extension=js \
  -I "$contract" rpc.proto
