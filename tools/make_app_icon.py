#!/usr/bin/env python3
"""Draws the updater's own icon: a chip with a green arrow writing into it.

Run from the repository root: python3 tools/make_app_icon.py
Writes packaging/isp.svg (scalable, for the desktop) and app/isp.png (64 x 64, the
window icon and the desktop's bitmap size) from the same shapes.
"""
from png_writer import write_png

SIZE = 64
SS = 4
BODY, PIN, ARROW, DOT = (0x37, 0x47, 0x4F), (0xB0, 0xBE, 0xC5), (0x43, 0xA0, 0x47), (0x90, 0xA4, 0xAE)
PINS_Y = (18, 27, 36, 45)


def in_rounded(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


LAYERS = [
    (lambda x, y: any(y0 <= y <= y0 + 4 and (5 <= x <= 59) for y0 in PINS_Y), PIN),
    (lambda x, y: in_rounded(x, y, 12, 10, 52, 58, 5), BODY),
    (lambda x, y: (x - 19) ** 2 + (y - 17) ** 2 <= 2.5 ** 2, DOT),
    (lambda x, y: 27 <= x <= 37 and 3 <= y <= 30, ARROW),
    (lambda x, y: in_triangle(x, y, (17, 28), (47, 28), (32, 48)), ARROW),
]

SVG = f"""<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <title>isp firmware updater</title>
{''.join(f'  <rect x="5" y="{y}" width="54" height="4" fill="#b0bec5"/>{chr(10)}' for y in PINS_Y)}  <rect x="12" y="10" width="40" height="48" rx="5" fill="#37474f"/>
  <circle cx="19" cy="17" r="2.5" fill="#90a4ae"/>
  <rect x="27" y="3" width="10" height="27" fill="#43a047"/>
  <polygon points="17,28 47,28 32,48" fill="#43a047"/>
</svg>
"""


def render():
    rows = []
    for py in range(SIZE):
        row = b""
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x, y = px + (sx + 0.5) / SS, py + (sy + 0.5) / SS
                    colour = None
                    for test, c in LAYERS:
                        if test(x, y):
                            colour = c
                    if colour:
                        acc = [acc[0] + colour[0], acc[1] + colour[1], acc[2] + colour[2], acc[3] + 1]
            n = acc[3]
            rgb = [round(v / n) if n else 0 for v in acc[:3]]
            row += bytes(rgb + [round(255 * n / (SS * SS))])
        rows.append(row)
    return rows


if __name__ == "__main__":
    with open("packaging/isp.svg", "w") as f:
        f.write(SVG)
    write_png("app/isp.png", SIZE, SIZE, render())
