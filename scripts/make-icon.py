#!/usr/bin/env python3
"""Draws the program's icon: a closed book with a bookmark, 32x32 and 16x16,
32 bits per pixel, written as platform/win32/res/tomeshift.ico.

The same input always gives the same bytes, so the .ico can be committed and
checked by running this again."""

import pathlib
import struct

SAMPLES = 8  # per pixel and axis, for smooth edges


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                hit = not hit
        return hit
    return inside


def layers(u):
    """The drawing in a unit square (0..1), back to front: (shape, RGBA)."""
    def s(v):
        return v * u
    return [
        # page block, showing to the right and below the cover
        (rounded_rect(s(0.22), s(0.10), s(0.88), s(0.94), s(0.05)), (0xF4, 0xEC, 0xD8, 255)),
        # page edge lines
        (rounded_rect(s(0.79), s(0.14), s(0.82), s(0.88), s(0.01)), (0xC9, 0xBC, 0x9C, 255)),
        # cover
        (rounded_rect(s(0.12), s(0.04), s(0.76), s(0.88), s(0.07)), (0x1F, 0x5F, 0x8B, 255)),
        # spine
        (rounded_rect(s(0.12), s(0.04), s(0.26), s(0.88), s(0.07)), (0x15, 0x43, 0x64, 255)),
        # title plate
        (rounded_rect(s(0.32), s(0.22), s(0.56), s(0.38), s(0.03)), (0xE8, 0xC5, 0x6A, 255)),
        # bookmark ribbon with a notched end
        (polygon([(s(0.60), s(0.0)), (s(0.71), s(0.0)), (s(0.71), s(1.0)),
                  (s(0.655), s(0.91)), (s(0.60), s(1.0))]), (0xC8, 0x32, 0x2B, 255)),
    ]


def render(size):
    shapes = layers(float(size))
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    colour = None
                    for inside, rgba in shapes:
                        if inside(x, y):
                            colour = rgba
                    if colour:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 255
            n = SAMPLES * SAMPLES
            covered = a / 255
            if covered:
                # premultiplied sums back to straight colour
                row.append((round(r / covered), round(g / covered), round(b / covered),
                            round(a / n)))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def dib(pixels):
    size = len(pixels)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_stride = (size + 31) // 32 * 4
    mask = b''
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colour + mask


def main():
    images = [dib(render(size)) for size in (32, 16)]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip((32, 16), images):
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b''.join(images)
    target = pathlib.Path(__file__).resolve().parent.parent / 'platform/win32/res/tomeshift.ico'
    target.write_bytes(out)


if __name__ == '__main__':
    main()
