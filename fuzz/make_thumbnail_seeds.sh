#!/usr/bin/env bash
# Makes the seed images of make_thumbnail_fuzz: small PNGs and GIFs in the colour types, depths and
# layouts the decoders must take (testdata/ adds JPEGs with and without an EXIF preview). Needs
# ImageMagick's convert. The seeds are checked in; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/make_thumbnail_fuzz
mkdir -p "$out"
convert=/usr/bin/convert

"$convert" -size 130x20 gradient:white-black -depth 2 -strip "$out/gray2.png"
"$convert" -size 20x10 gradient:red-blue -alpha set -channel A -evaluate set 40% +channel \
    -depth 16 -strip "$out/rgba16.png"
"$convert" -size 24x16 gradient:yellow-green -colors 5 -transparent yellow -strip \
    PNG8:"$out/palette_trns.png"
"$convert" -size 16x16 pattern:checkerboard -interlace PNG -strip "$out/adam7.png"
"$convert" -size 140x30 gradient:blue-red -colors 8 -transparent red -interlace GIF \
    "$out/interlaced_trns.gif"
