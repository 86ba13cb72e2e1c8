#!/usr/bin/env python3
"""Draws app/web/assets/no-thumbnail.png, the picture shown when an image has no thumbnail.

205 x 205 pixels, 8-bit indexed colour with 17 grey levels from the light grey background to
white: every pixel is sampled 4 x 4 times, and the 0..16 samples that fall on a white stroke pick
the palette entry, which gives smooth edges with a tiny palette. The PNG carries gAMA and sRGB
chunks. Only the standard library is used, so `python3 scripts/draw_no_thumbnail.py` redraws it
anywhere; the output is byte-for-byte the same on every run.
"""
import math
import pathlib
import struct
import zlib

SIZE = 205
SUB = 4  # samples per pixel along each axis
BACKGROUND = 0xD4
WHITE = 0xFF
STROKE = 3.2  # line width of the picture symbol, in pixels
TEXT_STROKE = 2.4

Segment = tuple  # (x0, y0, x1, y1)


def polyline(points, closed=False):
    pts = list(points) + ([points[0]] if closed else [])
    return [(a[0], a[1], b[0], b[1]) for a, b in zip(pts, pts[1:])]


def ellipse(cx, cy, rx, ry, start=0.0, end=2 * math.pi, steps=48):
    return [(cx + rx * math.cos(start + (end - start) * i / steps),
             cy + ry * math.sin(start + (end - start) * i / steps)) for i in range(steps + 1)]


def rounded_rect(x0, y0, x1, y1, r):
    pts = []
    corners = [(x1 - r, y0 + r, -math.pi / 2), (x1 - r, y1 - r, 0),
               (x0 + r, y1 - r, math.pi / 2), (x0 + r, y0 + r, math.pi)]
    for cx, cy, a in corners:
        pts += ellipse(cx, cy, r, r, a, a + math.pi / 2, 8)
    return polyline(pts, closed=True)


# Capital letters as strokes in a box 0..w wide and 0..1 high (y grows downwards).
def letter(ch):
    w = 0.62
    if ch == "N":
        return w, polyline([(0, 1), (0, 0), (w, 1), (w, 0)])
    if ch == "O":
        return 0.72, polyline(ellipse(0.36, 0.5, 0.36, 0.5))
    if ch == "T":
        return w, [(0, 0, w, 0), (w / 2, 0, w / 2, 1)]
    if ch == "H":
        return w, [(0, 0, 0, 1), (w, 0, w, 1), (0, 0.5, w, 0.5)]
    if ch == "U":
        return w, polyline([(0, 0)] + ellipse(w / 2, 0.69, w / 2, 0.31, math.pi, 0, 16)
                           + [(w, 0)])
    if ch == "M":
        return 0.76, polyline([(0, 1), (0, 0), (0.38, 0.62), (0.76, 0), (0.76, 1)])
    if ch == "B":
        upper = ellipse(0.36, 0.24, 0.22, 0.24, -math.pi / 2, math.pi / 2, 12)
        lower = ellipse(0.38, 0.74, 0.24, 0.26, -math.pi / 2, math.pi / 2, 12)
        return w, (polyline([(0.36, 0.48), (0, 0.48), (0, 0), (0.36, 0)]) + polyline(upper)
                   + polyline([(0.38, 0.48)] + lower[1:] + [(0, 1), (0, 0.48)]))
    if ch == "A":
        return 0.68, [(0, 1, 0.34, 0, ), (0.34, 0, 0.68, 1), (0.13, 0.64, 0.55, 0.64)]
    if ch == "I":
        return 0.0, [(0, 0, 0, 1)]
    if ch == "L":
        return 0.54, polyline([(0, 0), (0, 1), (0.54, 1)])
    return 0.4, []  # space


def caption(text, top, height, spacing):
    widths = [letter(c)[0] * height for c in text]
    total = sum(widths) + spacing * (len(text) - 1)
    x = (SIZE - total) / 2
    segments = []
    for c, wpx in zip(text, widths):
        for x0, y0, x1, y1 in letter(c)[1]:
            segments.append((x + x0 * height, top + y0 * height, x + x1 * height, top + y1 * height))
        x += wpx + spacing
    return segments


def picture_symbol():
    # A framed landscape: rounded frame, sun, two hills.
    x0, y0, x1, y1 = 56, 40, 149, 118
    segments = rounded_rect(x0, y0, x1, y1, 8)
    segments += polyline(ellipse(122, 62, 9, 9, steps=32), closed=True)
    segments += polyline([(x0 + 6, y1 - 8), (88, 74), (108, 96), (118, 86), (x1 - 6, y1 - 8)])
    return segments


def distance_to_segment(px, py, seg):
    x0, y0, x1, y1 = seg
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / length2))
    ex, ey = x0 + t * dx - px, y0 + t * dy - py
    return math.sqrt(ex * ex + ey * ey)


def render():
    strokes = [(s, STROKE / 2) for s in picture_symbol()]
    strokes += [(s, TEXT_STROKE / 2) for s in caption("NO THUMBNAIL", 138, 15, 3.6)]
    pixels = bytearray(SIZE * SIZE)
    for y in range(SIZE):
        for x in range(SIZE):
            near = [(s, r) for s, r in strokes
                    if min(s[0], s[2]) - 3 <= x + 1 and max(s[0], s[2]) + 3 >= x
                    and min(s[1], s[3]) - 3 <= y + 1 and max(s[1], s[3]) + 3 >= y]
            if not near:
                continue
            covered = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    px, py = x + (sx + 0.5) / SUB, y + (sy + 0.5) / SUB
                    if any(distance_to_segment(px, py, s) <= r for s, r in near):
                        covered += 1
            pixels[y * SIZE + x] = covered
    return pixels


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(pixels):
    levels = SUB * SUB + 1
    palette = b"".join(bytes([BACKGROUND + (WHITE - BACKGROUND) * i // (levels - 1)] * 3)
                       for i in range(levels))
    rows = b"".join(b"\x00" + bytes(pixels[y * SIZE:(y + 1) * SIZE]) for y in range(SIZE))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
            + chunk(b"gAMA", struct.pack(">I", 45455))
            + chunk(b"sRGB", b"\x00")
            + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent.parent / "app/web/assets/no-thumbnail.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(png(render()))
    print(out)
