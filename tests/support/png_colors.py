#!/usr/bin/env python3
"""Reads an 8-bit, non-interlaced PNG (RGB or RGBA) and prints how many of
its pixels are strongly coloured (the largest and smallest channel at least
60 apart), the pixel count, and how many distinct hues (in steps of 10
degrees) those pixels take: "COLOURED TOTAL HUES"."""
import colorsys
import struct
import sys
import zlib


def pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG")
    at, idat = 8, b""
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise SystemExit("unsupported PNG")
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            a = row[x - step] if x >= step else 0
            b = previous[x]
            c = previous[x - step] if x >= step else 0
            if kind == 1:
                row[x] = (row[x] + a) & 255
            elif kind == 2:
                row[x] = (row[x] + b) & 255
            elif kind == 3:
                row[x] = (row[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(row)
        previous = row
    return width, height, step, rows


def main():
    width, height, step, rows = pixels(sys.argv[1])
    coloured, hues = 0, set()
    for row in rows:
        for x in range(0, width * step, step):
            r, g, b = row[x], row[x + 1], row[x + 2]
            if max(r, g, b) - min(r, g, b) >= 60:
                coloured += 1
                hues.add(int(colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)[0] * 36))
    print(coloured, width * height, len(hues))


main()
