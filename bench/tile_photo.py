#!/usr/bin/env python3
"""Builds one large colour photograph by tiling colour photographs (binary PPM),
each tile mirrored at alternate positions so that tile edges meet smoothly.
   bench/tile_photo.py WIDTH HEIGHT OUT_STEM IN.ppm...
writes OUT_STEM.ppm and OUT_STEM.rw (grey-free colour raw image)."""
import struct
import sys


def read_ppm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            while data[pos:pos + 1] != b'\n':
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b'P6' and int(fields[3]) == 255, path
    w, h = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + w * h * 3]
    return w, h, [pixels[y * w * 3:(y + 1) * w * 3] for y in range(h)]


def mirrored_row(row, w):
    out = bytearray(len(row))
    for x in range(w):
        out[3 * x:3 * x + 3] = row[3 * (w - 1 - x):3 * (w - x)]
    return bytes(out)


def main():
    width, height, stem = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    images = [read_ppm(p) for p in sys.argv[4:]]
    tw = min(w for w, _, _ in images)
    th = min(h for _, h, _ in images)
    rows = []
    for y in range(height):
        ty, iy = divmod(y, th)
        line = bytearray()
        for tx in range((width + tw - 1) // tw):
            w, h, src = images[(ty * 7 + tx) % len(images)]
            sy = iy if ty % 2 == 0 else th - 1 - iy
            row = src[sy][:3 * tw]
            if tx % 2:
                row = mirrored_row(row, tw)
            line += row
        rows.append(bytes(line[:3 * width]))
    body = b''.join(rows)
    with open(stem + '.ppm', 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (width, height))
        f.write(body)
    with open(stem + '.rw', 'wb') as f:
        f.write(struct.pack('<HBB4xii4xBB', 1997, 0, 0, width, height, 1, 0))
        f.write(body)


main()
