#!/usr/bin/env python3
"""Draws the installer's icon and writes it as a Windows .ico with five images.

The picture: a rounded square in two blues with a white "Z" and a small green check
mark, drawn with 4x4 supersampling. 16, 24, 32 and 48 px are stored as 32-bit DIBs
(with their AND mask), 256 px as PNG, the way Windows expects large icon images.

    make_icon.py OUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
SS = 4  # supersampling per axis


def inside_round_rect(x, y, size, radius):
    lo, hi = radius, size - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5


def shade(u, v):
    """Colour (r, g, b, a) of the picture at unit coordinates u, v in [0, 1)."""
    if not inside_round_rect(u, v, 1.0, 0.2):
        return (0, 0, 0, 0)
    # The letter Z: top bar, diagonal, bottom bar.
    w = 0.085
    z = (
        dist_to_segment(u, v, 0.26, 0.27, 0.70, 0.27) <= w
        or dist_to_segment(u, v, 0.70, 0.27, 0.28, 0.71) <= w
        or dist_to_segment(u, v, 0.28, 0.71, 0.58, 0.71) <= w
    )
    check = (
        dist_to_segment(u, v, 0.62, 0.72, 0.70, 0.80) <= 0.055
        or dist_to_segment(u, v, 0.70, 0.80, 0.84, 0.60) <= 0.055
    )
    if check:
        return (76, 200, 90, 255)
    if z:
        return (255, 255, 255, 255)
    # Vertical gradient from light to deep blue.
    top, bottom = (52, 132, 228), (18, 62, 150)
    return tuple(int(top[i] + (bottom[i] - top[i]) * v) for i in range(3)) + (255,)


def render(size):
    """Rows of (r, g, b, a), top row first, premultiplied-free averages."""
    rows = []
    n = SS * SS
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade((x + (sx + 0.5) / SS) / size, (y + (sy + 0.5) / SS) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3]
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((acc[0] // a, acc[1] // a, acc[2] // a, a // n))
        rows.append(row)
    return rows


def dib(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)
        for px in row:
            raw += bytes(px)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size >= 256 else dib(size, rows)))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
