"""Writes 8-bit RGBA pictures as PNG files, for the scripts that draw the icons.

Only the standard library is used, so the icons can be redrawn on any machine.
"""
import struct
import zlib


def _chunk(tag, data):
    c = tag + data
    return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)


def write_png(path, width, height, rows):
    """rows: one bytes object per line, top first, four bytes (r, g, b, a) a pixel."""
    # Filter type 0 on every line: the pictures are tiny, and a fixed choice keeps
    # the files byte-identical from run to run.
    raw = b"".join(b"\x00" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(_chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(_chunk(b"IEND", b""))
