#!/usr/bin/env bash
# Makes the seed JPEGs of epeg_thumbnail_fuzz: small pictures in the colour spaces, codings and
# layouts the engine must take. Needs cjpeg (Debian libjpeg-turbo-progs), a C compiler and the
# libjpeg headers. The seeds are checked in; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/epeg_thumbnail_fuzz
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 37 x 23 gradient with some texture, as binary PPM.
python3 - "$work/pic.ppm" <<'PY'
import sys
w, h = 37, 23
rows = bytearray()
for y in range(h):
    for x in range(w):
        rows += bytes(((x * 7) % 256, (y * 11) % 256, ((x * y) * 3) % 256))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + bytes(rows))
PY

cjpeg -quality 60 "$work/pic.ppm" > "$out/baseline_420.jpg"
cjpeg -quality 95 -sample 2x1 -restart 1 "$work/pic.ppm" > "$out/restart_422.jpg"
cjpeg -quality 70 -progressive "$work/pic.ppm" > "$out/progressive.jpg"
cjpeg -quality 70 -grayscale "$work/pic.ppm" > "$out/gray.jpg"
cjpeg -quality 70 -arithmetic "$work/pic.ppm" > "$out/arithmetic.jpg"
head -c 300 "$out/baseline_420.jpg" > "$out/truncated.jpg"

# CMYK and YCCK need the library directly: cjpeg reads no CMYK input.
cat > "$work/cmyk.c" <<'C'
#include <stdio.h>
#include <jpeglib.h>
int main(int argc, char **argv) {
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr e;
  unsigned char row[19 * 4];
  JSAMPROW rows[1] = {row};
  FILE *f = fopen(argv[1], "wb");
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = 19;
  c.image_height = 13;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  if (argv[2][0] == 'y') jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < 19 * 4; x++) row[x] = (unsigned char)(x * 13 + c.next_scanline * 17);
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return fclose(f) != 0;
}
C
cc -o "$work/cmyk" "$work/cmyk.c" -ljpeg
"$work/cmyk" "$out/cmyk.jpg" c
"$work/cmyk" "$out/ycck.jpg" y

# Progressive files for the DC-only decode: every sampling layout, grey and CMYK, restart
# markers, successive approximation of the DC (Al > 0) and a file with nothing but DC scans.
cjpeg -quality 80 -sample 1x1 -progressive "$work/pic.ppm" > "$out/prog_444.jpg"
cjpeg -quality 80 -sample 2x1 -progressive -restart 1 "$work/pic.ppm" > "$out/prog_422_restart.jpg"
cjpeg -quality 80 -grayscale -progressive "$work/pic.ppm" > "$out/prog_gray.jpg"
jpegtran -progressive "$out/cmyk.jpg" > "$out/prog_cmyk.jpg"
jpegtran -progressive -restart 2 "$out/ycck.jpg" > "$out/prog_ycck_restart.jpg"
cat > "$work/dc_only.txt" <<'SCANS'
0,1,2: 0-0, 0, 0;
SCANS
cat > "$work/dc_refined.txt" <<'SCANS'
0: 0-0, 0, 2;
1: 0-0, 0, 2;
2: 0-0, 0, 2;
0: 1-63, 0, 0;
0,1,2: 0-0, 2, 1;
1: 1-63, 0, 0;
0,1,2: 0-0, 1, 0;
2: 1-63, 0, 0;
SCANS
jpegtran -scans "$work/dc_only.txt" "$out/baseline_420.jpg" > "$out/prog_dc_only.jpg"
jpegtran -scans "$work/dc_refined.txt" -restart 1 "$out/baseline_420.jpg" > "$out/prog_dc_al2.jpg"
# Cut in the middle of the first (DC) scan.
python3 - "$out/progressive.jpg" "$out/prog_truncated_dc.jpg" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data[: data.index(b"\xff\xda") + 20])
PY
ls -l "$out"
