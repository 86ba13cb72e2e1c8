#!/usr/bin/env bash
# Makes the seed GIFs of gif_frames_fuzz, block by block: frames with and without local colour
# tables behind extensions, a frame far larger than its screen, one placed beyond the longest
# side, a file cut inside a frame and one with bytes after its trailer. The seeds are checked in;
# run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/gif_frames_fuzz
mkdir -p "$out"

le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8)); }
# GIF89a, a screen of $1 x $2 and a two-colour global table.
screen() { printf "GIF89a$(le16 "$1")$(le16 "$2")\\x80\\x00\\x00\\x00\\x00\\x00\\xff\\xff\\xff"; }
# A frame at $1,$2 of $3 x $4, local table when $5 is 1, one pixel of LZW data.
frame() {
  local flags='\x00' table=''
  if [ "${5:-0}" = 1 ]; then flags='\x80' table='\x2c\x21\x3b\x2c\x2c\x2c'; fi
  printf "\\x2c$(le16 "$1")$(le16 "$2")$(le16 "$3")$(le16 "$4")$flags$table\\x02\\x02\\x44\\x01\\x00"
}
control() { printf '\x21\xf9\x04\x04\x0a\x00\x00\x00'; }
comment() { printf '\x21\xfe\x05hello\x00'; }
loop() { printf '\x21\xff\x0bNETSCAPE2.0'; printf '\x03\x01\x00\x00\x00'; }
trailer() { printf '\x3b'; }

{ screen 16 16; loop; control; frame 0 0 16 16; control; comment; frame 4 4 8 8 1; trailer; } \
  > "$out/animation.gif"
{ screen 10 10; frame 0 0 60000 60000; trailer; } > "$out/large_frame.gif"
{ screen 10 10; frame 65530 0 10 10; trailer; } > "$out/beyond_side.gif"
{ screen 10 10; frame 0 0 10 10; frame 0 0 30 30 1; } | head -c 40 > "$out/cut.gif"
{ screen 8 8; frame 0 0 8 8; trailer; frame 0 0 60000 60000; } > "$out/after_trailer.gif"
