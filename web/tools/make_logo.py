#!/usr/bin/env python3
"""Draws the administration pages' logo (a white key on a blue disc) and
writes it as a PNG, or as an icon file holding 16, 32 and 48 pixel PNGs when
the output ends in ".ico" (the site's /favicon.ico). Standard library only:
the PNG chunks are written with zlib and struct.
Usage: make_logo.py OUTPUT.png [SIZE] | make_logo.py OUTPUT.ico"""
import math
import struct
import sys
import zlib

BLUE = (0x1F, 0x5F, 0xA8)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # supersampling per axis, for smooth edges


def shape(x, y):
    """Colour at (x, y) in the unit square, or None outside the disc."""
    cx, cy = x - 0.5, y - 0.5
    if cx * cx + cy * cy > 0.5 * 0.5:
        return None
    # The key, drawn at 45 degrees: bow (a ring) at the upper left, shaft
    # towards the lower right, two teeth below the shaft.
    c, s = math.cos(math.pi / 4), math.sin(math.pi / 4)
    u = cx * c + cy * s          # along the shaft
    v = -cx * s + cy * c         # across it
    bu, r_out, r_in = -0.20, 0.13, 0.065
    d = math.hypot(u - bu, v)
    if r_in <= d <= r_out:
        return WHITE
    if -0.08 <= u <= 0.32 and abs(v) <= 0.035:
        return WHITE
    for t0, t1, depth in ((0.16, 0.21, 0.12), (0.25, 0.31, 0.09)):
        if t0 <= u <= t1 and 0 <= v <= depth:
            return WHITE
    return BLUE


def render(size):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray([0])  # filter type 0 (None) for the scanline
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    col = shape((px + (sx + 0.5) / SAMPLES) / size,
                                (py + (sy + 0.5) / SAMPLES) / size)
                    if col is not None:
                        r += col[0]; g += col[1]; b += col[2]; a += 255
            if a:
                k = a / 255
                row += bytes((round(r / k), round(g / k), round(b / k), round(a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


def ico(sizes=(16, 32, 48)):
    """An ICO container of PNG images (read by every current browser)."""
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    out = sys.argv[1]
    if out.endswith(".ico"):
        data = ico()
    else:
        data = png(int(sys.argv[2]) if len(sys.argv) > 2 else 64)
    with open(out, "wb") as f:
        f.write(data)
