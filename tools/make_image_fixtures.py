#!/usr/bin/env python3
"""Writes the small image files the image decoding tests read.

PNGs are written here byte by byte (every filter type, Adam7 interlacing,
8 and 16 bits, grey+alpha, Apple's CgBI variant), so their pixels are known exactly; JPEGs are
made from the same kind of pattern with cjpeg (libjpeg-turbo-progs), in
baseline and progressive form.  Pixel formulas are shared with
tests/core/image_decode_test.cpp:

  8-bit sample   (x*37 + y*71 + c*101 + 13) & 255
  16-bit sample  (8-bit sample << 8) | ((x*5 + y*3 + c) & 255)
  JPEG RGB       (x*10, y*15, 200 - x*4); JPEG grey  x*8 + y*4

Run from the repository root: tools/make_image_fixtures.py [output dir]
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

OUT = sys.argv[1] if len(sys.argv) > 1 else "tests/data/image"

GREY, RGB, GREY_ALPHA, RGBA = 0, 2, 4, 6
CHANNELS = {GREY: 1, RGB: 3, GREY_ALPHA: 2, RGBA: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def sample8(x, y, c):
    return (x * 37 + y * 71 + c * 101 + 13) & 255


def sample16(x, y, c):
    return (sample8(x, y, c) << 8) | ((x * 5 + y * 3 + c) & 255)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev, bpp):
    out = bytearray([kind])
    for i, v in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i] if prev else 0
        c = prev[i - bpp] if prev and i >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
        out.append((v - pred) & 255)
    return out


def raw_rows(xs, ys, colour, depth, pixel):
    """Filtered scanlines for the pixels at xs by ys, cycling through the five filters."""
    bpp = CHANNELS[colour] * depth // 8
    data, prev = bytearray(), None
    for n, y in enumerate(ys):
        row = bytearray()
        for x in xs:
            for c in range(CHANNELS[colour]):
                if depth == 8:
                    row.append(pixel(x, y, c))
                else:
                    row += struct.pack(">H", pixel(x, y, c))
        data += filter_row(n % 5, row, prev, bpp)
        prev = row
    return data


def png(path, width, height, colour, depth, interlaced=False, pixel=None, iphone=False):
    pixel = pixel or (sample8 if depth == 8 else sample16)
    if interlaced:
        data = bytearray()
        for x0, y0, dx, dy in ADAM7:
            xs, ys = range(x0, width, dx), range(y0, height, dy)
            if len(xs) and len(ys):
                data += raw_rows(xs, ys, colour, depth, pixel)
    else:
        data = raw_rows(range(width), range(height), colour, depth, pixel)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlaced else 0)
    if iphone:
        # Apple's variant: a CgBI chunk first and raw deflate data without the zlib wrapper.
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        idat = packer.compress(bytes(data)) + packer.flush()
        first = chunk(b"CgBI", b"\x50\x00\x20\x02")
    else:
        idat, first = zlib.compress(bytes(data), 9), b""
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + first + chunk(b"IHDR", header) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def jpeg(path, width, height, grey, progressive):
    with tempfile.NamedTemporaryFile(suffix=".pnm", delete=False) as f:
        if grey:
            f.write(b"P5 %d %d 255\n" % (width, height))
            f.write(bytes(x * 8 + y * 4 for y in range(height) for x in range(width)))
        else:
            f.write(b"P6 %d %d 255\n" % (width, height))
            f.write(bytes(v for y in range(height) for x in range(width) for v in (x * 10, y * 15, 200 - x * 4)))
        source = f.name
    args = ["cjpeg", "-quality", "95", "-sample", "1x1", "-outfile", path]
    if progressive:
        args.insert(1, "-progressive")
    subprocess.run(args + [source], check=True)
    os.unlink(source)


def main():
    os.makedirs(OUT, exist_ok=True)
    p = lambda name: os.path.join(OUT, name)
    png(p("rgb8.png"), 13, 7, RGB, 8)
    png(p("rgb8_interlaced.png"), 13, 7, RGB, 8, interlaced=True)
    png(p("grey_alpha8.png"), 13, 7, GREY_ALPHA, 8)
    png(p("rgba16.png"), 13, 7, RGBA, 16)
    png(p("grey16_interlaced.png"), 13, 7, GREY, 16, interlaced=True)
    png(p("rgba8_iphone.png"), 13, 7, RGBA, 8, iphone=True)
    # The decoder's side limit is 16384 pixels.
    png(p("wide_16384.png"), 16384, 1, GREY, 8, pixel=lambda x, y, c: x & 255)
    png(p("wide_16385.png"), 16385, 1, GREY, 8, pixel=lambda x, y, c: x & 255)
    jpeg(p("baseline.jpg"), 24, 16, grey=False, progressive=False)
    jpeg(p("progressive.jpg"), 24, 16, grey=False, progressive=True)
    jpeg(p("grey.jpg"), 24, 16, grey=True, progressive=False)


if __name__ == "__main__":
    main()
