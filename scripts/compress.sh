#!/usr/bin/env bash
# Compresses the images of a folder through the service, the way the desktop front end does:
#   scripts/compress.sh DIR [--out DIR | --in-place] [--webp lossy|lossless | --avif]
#                           [--target-size 200k [--width W --height H]] [--keep-dates]
#                           [--report FILE.html [--report-budget 32m]]
# Results go into a new folder beside DIR unless --out or --in-place says otherwise; an image not
# made smaller is there as a copy of its original. Or undoes it:
#   scripts/compress.sh DIR --restore
# puts back the original of every image of DIR compressed in place (results written into another
# folder are left there). The arguments and DIR are checked first: a mistake exits with status 2
# before anything starts. Then starts the service (built by scripts/run.sh) when nothing answers
# on the port ($PORT, 8080, or --port), and leaves it running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
client="$root/tools/compress"

# Needs neither the client's packages nor the service; prints the port the client will use.
port=$(node "$client/args.js" --port "${PORT:-8080}" "$@")

# The client's packages and generated code, once (generate_messages.sh installs the former).
if [ ! -f "$client/gen/rpc_pb.js" ] || [ ! -d "$client/node_modules" ]; then
  "$root/scripts/generate_messages.sh" "$client" >/dev/null
fi

answers() {
  node -e 'fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' \
    "http://127.0.0.1:$port/info"
}
if ! answers; then
  core="$root/build/release/cmd/core/core"
  if [ ! -x "$core" ]; then
    echo "no service on port $port and no $core: run scripts/run.sh once first" >&2
    exit 1
  fi
  mkdir -p "$root/build/cache"
  nohup "$core" -port "$port" -binDir "$root/build/bin" -cacheDir "$root/build/cache" \
    >"$root/build/core.log" 2>&1 &
  echo "started core on port $port (pid $!, log build/core.log)"
  for _ in $(seq 100); do answers && break; sleep 0.1; done
  answers || { echo "core did not start; see build/core.log" >&2; exit 1; }
fi

exec node "$client/compress.js" --port "$port" "$@"
