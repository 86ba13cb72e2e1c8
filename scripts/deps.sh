#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the encoders need; skips what is present.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries the service links
  libboost1.81-dev libprotobuf-dev protobuf-compiler libspdlog-dev libfmt-dev
  libjpeg62-turbo-dev libspng-dev libgif-dev libwebp-dev libavif-dev libstb-dev uuid-dev zlib1g-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libjpeg-turbo-progs imagemagick
  # encoders, and what building mozjpeg's cjpeg needs
  pngquant advancecomp gifsicle webp libavif-bin autoconf automake libtool nasm
  # the test of users' files on a camera card's file system (exFAT through FUSE, on a loop file)
  exfat-fuse exfatprogs
  # the browser end-to-end test drives this headless (playwright-core never downloads one)
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node and npm come with machines of this kind (Debian's npm package conflicts with that nodejs).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
