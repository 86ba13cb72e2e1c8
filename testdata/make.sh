#!/usr/bin/env bash
# Makes the small image fixtures in this folder. Needs ImageMagick's convert (the Debian one in
# /usr/bin), exiftool (Debian libimage-exiftool-perl) and python3. Tests only read the results,
# which are checked in; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Photo-like content: a fixed-seed plasma, so that the files are a few KB like real pictures.
"$convert" -seed 7 -size 160x120 plasma:fractal -blur 0x1 -strip "$work/photo.png"
"$convert" "$work/photo.png" -strip -quality 85 -sampling-factor 2x2 "$work/base.jpg"
"$convert" "$work/photo.png" -strip -resize 64x48 -quality 70 "$work/thumb.jpg"

# Camera-like EXIF: IFD0, an Exif sub-IFD, a GPS IFD, and IFD1 with a JPEG thumbnail.
camera_exif() {  # byte order ("II" or "MM"), file
  exiftool -q -overwrite_original -n -ExifByteOrder="$1" \
    -Make=Pelvo -Model="Test Camera" -Orientation=1 -XResolution=72 -YResolution=72 \
    -ResolutionUnit=2 -ModifyDate="2024:05:06 07:08:09" \
    -DateTimeOriginal="2024:05:06 07:08:09" -ExposureTime=0.008 -FNumber=2.8 -ISO=200 \
    -FocalLength=4.2 -ExifImageWidth=160 -ExifImageHeight=120 \
    -GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E \
    -GPSAltitude=35 -GPSAltitudeRef=0 \
    "-ThumbnailImage<=$work/thumb.jpg" "$2"
}

cp "$work/base.jpg" camera_le.jpg
camera_exif II camera_le.jpg

cp "$work/base.jpg" camera_be.jpg
camera_exif MM camera_be.jpg

"$convert" "$work/photo.png" -strip -quality 85 -interlace Plane progressive.jpg
camera_exif II progressive.jpg

cp "$work/base.jpg" plain.jpg

# XMP ahead of EXIF: exiftool writes EXIF first, so move the XMP segment in front of it.
cp "$work/base.jpg" xmp_exif.jpg
camera_exif MM xmp_exif.jpg
exiftool -q -overwrite_original -XMP-dc:Title="Fixture" -XMP-dc:Creator="Pelvo" \
  -XMP-xmp:Rating=3 xmp_exif.jpg
python3 - xmp_exif.jpg <<'PY'
import struct, sys
path = sys.argv[1]
b = open(path, 'rb').read()
segs, i = [], 2
while b[i] == 0xFF and b[i + 1] != 0xDA:
    n = struct.unpack('>H', b[i + 2:i + 4])[0]
    segs.append(b[i:i + 2 + n])
    i += 2 + n
exif = next(k for k, s in enumerate(segs) if s[4:10] == b'Exif\0\0')
xmp = next(k for k, s in enumerate(segs) if s[4:24] == b'http://ns.adobe.com/')
seg = segs.pop(xmp)
segs.insert(exif, seg)
open(path, 'wb').write(b[:2] + b''.join(segs) + b[i:])
PY

# PNGs: palette without colour chunks; gAMA + sRGB; iCCP with a tiny display profile.
"$convert" -size 48x32 gradient:red-blue -strip -define png:include-chunk=none PNG8:plain.png
"$convert" -size 48x32 gradient:red-blue -depth 8 -strip \
  -define png:exclude-chunk=date,time,text,bKGD,cHRM srgb.png
exiftool -q -overwrite_original -PNG:SRGBRendering=Perceptual srgb.png
"$convert" -size 48x32 gradient:red-blue -depth 8 -strip -define png:include-chunk=none iccp.png
python3 - iccp.png <<'PY'
import struct, sys, zlib
path = sys.argv[1]
# ICC v2 display profile: 128-byte header, a one-entry tag table, a white point.
wtpt = b'XYZ \0\0\0\0' + struct.pack('>iii', 63190, 65536, 54061)
size = 128 + 4 + 12 + len(wtpt)
created = struct.pack('>6H', 2024, 1, 1, 0, 0, 0)
header = struct.pack('>I4s4s4s4s4s12s4s4sI4s4sQI12s4s44s', size, b'none', b'\x02\x10\x00\x00',
                     b'mntr', b'RGB ', b'XYZ ', created, b'acsp', b'APPL', 0, b'none', b'none', 0,
                     0, struct.pack('>iii', 63190, 65536, 54061), b'none', bytes(44))
profile = header + struct.pack('>I4sII', 1, b'wtpt', 144, len(wtpt)) + wtpt
data = b'ICC profile\0\0' + zlib.compress(profile, 9)
chunk = struct.pack('>I', len(data)) + b'iCCP' + data + struct.pack('>I', zlib.crc32(b'iCCP' + data))
b = open(path, 'rb').read()
at = 8 + 12 + 13  # right after IHDR
open(path, 'wb').write(b[:at] + chunk + b[at:])
PY

"$convert" -size 40x30 gradient:yellow-green -colors 16 small.gif

ls -l ./*.jpg ./*.png ./*.gif
