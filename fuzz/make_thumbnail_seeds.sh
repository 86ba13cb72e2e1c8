#!/usr/bin/env bash
# Makes the seed images of make_thumbnail_fuzz: small PNGs and GIFs in the colour types, depths and
# layouts the decoders must take (testdata/ adds JPEGs with and without an EXIF preview). Needs
# ImageMagick's convert. The seeds are checked in; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/make_thumbnail_fuzz
mkdir -p "$out"
convert=/usr/bin/convert
work_png=$(mktemp --suffix=.png)

"$convert" -size 130x20 gradient:white-black -depth 2 -strip "$out/gray2.png"
"$convert" -size 20x10 gradient:red-blue -alpha set -channel A -evaluate set 40% +channel \
    -depth 16 -strip "$out/rgba16.png"
"$convert" -size 24x16 gradient:yellow-green -colors 5 -transparent yellow -strip \
    PNG8:"$out/palette_trns.png"
"$convert" -size 16x16 pattern:checkerboard -interlace PNG -strip "$out/adam7.png"
"$convert" -size 140x30 gradient:blue-red -colors 8 -transparent red -interlace GIF \
    "$out/interlaced_trns.gif"
# Wider than the thumbnail box, so they are resampled row by row as they decode; the interlaced
# one goes through the whole-image decode; the cut one ends in the middle of its pixel data.
"$convert" -size 150x40 gradient:red-blue -depth 16 -strip PNG48:"$out/rgb16_wide.png"
"$convert" -size 200x30 gradient:yellow-green -colors 6 -transparent yellow -strip \
    PNG8:"$out/palette_trns_wide.png"
"$convert" -size 140x20 gradient:white-black -alpha set -channel A -evaluate set 60% +channel \
    -colorspace Gray -strip PNG32:"$out/rgba_wide.png"
"$convert" -size 140x20 gradient:white-black -colorspace Gray -alpha set -channel A \
    -evaluate set 70% +channel -strip "$out/gray_alpha_wide.png"
"$convert" -size 130x30 gradient:blue-red -depth 16 -interlace PNG -strip "$out/adam7_16_wide.png"
"$convert" -size 300x40 gradient:green-white -strip PNG24:"$work_png"
head -c $(($(stat -c %s "$work_png") / 2)) "$work_png" > "$out/truncated_wide.png"
rm -f "$work_png"
