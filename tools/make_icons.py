#!/usr/bin/env python3
"""Draws the eight 31 x 31 command pictures (active and inactive look) as PNG files.

Run from the repository root: python3 tools/make_icons.py app
Shapes are described as signed-distance style predicates and supersampled 4x4 so
the edges come out smooth at this small size.
"""
import math
import os
import sys

from png_writer import write_png

SIZE = 31
SS = 4


def png(path, pixels):
    write_png(path, SIZE, SIZE, [bytes(sum((list(p) for p in row), [])) for row in pixels])


def render(layers):
    """layers: list of (predicate(x, y) -> bool, (r, g, b)) painted in order."""
    out = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    col = None
                    for pred, rgb in layers:
                        if pred(x, y):
                            col = rgb
                    if col is not None:
                        acc[0] += col[0]
                        acc[1] += col[1]
                        acc[2] += col[2]
                        acc[3] += 1
            n = SS * SS
            a = acc[3] / n
            if acc[3]:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        out.append(row)
    return out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polygon(points):
    def inside(x, y):
        c = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                c = not c
            j = i
        return c
    return inside


def any_of(*preds):
    return lambda x, y: any(p(x, y) for p in preds)


def open_icon(c):
    return [
        (polygon([(3, 8), (11, 8), (13, 10.5), (27, 10.5), (27, 26), (3, 26)]), c["dark"]),
        (polygon([(4, 9.5), (10.5, 9.5), (12.5, 12), (26, 12), (26, 25), (4, 25)]), c["main"]),
        (polygon([(6.5, 15), (29.5, 15), (26, 26), (3, 26)]), c["dark"]),
        (polygon([(7.3, 16.2), (28, 16.2), (25.2, 24.8), (4.6, 24.8)]), c["light"]),
    ]


def prog_icon(c):
    pins = [rect(8 + 4 * i, 3, 10 + 4 * i, 7) for i in range(4)] + \
           [rect(8 + 4 * i, 24, 10 + 4 * i, 28) for i in range(4)]
    return [
        (any_of(*pins), c["pin"]),
        (rect(5, 6, 26, 25), c["dark"]),
        (rect(6, 7, 25, 24), c["body"]),
        (polygon([(12.5, 9), (18.5, 9), (18.5, 15), (22.5, 15), (15.5, 22.5), (8.5, 15), (12.5, 15)]), c["accent"]),
    ]


def stop_icon(c):
    r = 13.5
    octagon = [(15.5 + r * math.cos(math.radians(22.5 + 45 * k)), 15.5 + r * math.sin(math.radians(22.5 + 45 * k)))
               for k in range(8)]
    r2 = 12.0
    inner = [(15.5 + r2 * math.cos(math.radians(22.5 + 45 * k)), 15.5 + r2 * math.sin(math.radians(22.5 + 45 * k)))
             for k in range(8)]
    return [
        (polygon(octagon), c["dark"]),
        (polygon(inner), c["main"]),
        (rect(8.5, 13.5, 22.5, 17.5), c["white"]),
    ]


def info_icon(c):
    return [
        (circle(15.5, 15.5, 13.5), c["dark"]),
        (circle(15.5, 15.5, 12.2), c["main"]),
        (circle(15.5, 9.5, 2.1), c["white"]),
        (any_of(rect(13.7, 13, 17.3, 23), rect(12, 13, 15, 14.8), rect(12, 21.2, 19, 23)), c["white"]),
    ]


ACTIVE = {
    "OPEN": {"dark": (120, 84, 14), "main": (226, 176, 60), "light": (250, 214, 110)},
    "PROG": {"pin": (150, 150, 150), "dark": (30, 30, 30), "body": (64, 64, 70), "accent": (40, 200, 70)},
    "STOP": {"dark": (120, 10, 10), "main": (214, 40, 32), "white": (255, 255, 255)},
    "INFO": {"dark": (16, 60, 140), "main": (44, 110, 210), "white": (255, 255, 255)},
}
SHAPES = {"OPEN": open_icon, "PROG": prog_icon, "STOP": stop_icon, "INFO": info_icon}


def greyed(colours):
    out = {}
    for k, (r, g, b) in colours.items():
        v = round(0.3 * r + 0.59 * g + 0.11 * b)
        v = round(150 + (v - 128) * 0.35)
        out[k] = (v, v, v)
    return out


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "app"
    os.makedirs(target, exist_ok=True)
    for name, shape in SHAPES.items():
        png(os.path.join(target, "IA_%s.png" % name), render(shape(ACTIVE[name])))
        png(os.path.join(target, "II_%s.png" % name), render(shape(greyed(ACTIVE[name]))))


if __name__ == "__main__":
    main()
