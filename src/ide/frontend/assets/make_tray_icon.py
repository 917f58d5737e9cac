#!/usr/bin/env python3
"""Draws the tray template icon (tray_icon.png): a black, anti-aliased mark on a
transparent 256x256 canvas, so the platform can tint it for light and dark bars.
The mark is a rounded square frame holding a "T" whose stem ends in a dot.
Run it from this folder to regenerate the committed PNG; it needs only the
standard library."""
import struct
import zlib

SIZE = 256
SS = 4  # supersamples per axis


def inside(x, y):
    """Whether the point (in icon pixels) is part of the mark."""
    # Rounded-square frame, 16 px thick, corner radius 56.
    def rounded(x, y, lo, hi, r):
        cx = min(max(x, lo + r), hi - r)
        cy = min(max(y, lo + r), hi - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi

    if rounded(x, y, 16, 240, 56) and not rounded(x, y, 32, 224, 40):
        return True
    # The "T": a bar and a stem.
    if 72 <= x <= 184 and 68 <= y <= 92:
        return True
    if 116 <= x <= 140 and 68 <= y <= 160:
        return True
    # The dot below the stem.
    return (x - 128) ** 2 + (y - 188) ** 2 <= 16 ** 2


def main():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = 0
            for sy in range(SS):
                for sx in range(SS):
                    if inside(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS):
                        hits += 1
            alpha = round(255 * hits / (SS * SS))
            row += bytes([0, 0, 0, alpha])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open("tray_icon.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
