#!/usr/bin/env python3
"""Draws the program's icon, a closed book with a bookmark, and writes it as
  platform/win32/res/tomeshift.ico          32x32 and 16x16, 32 bits per pixel
  packaging/icons/hicolor/NxN/apps/tomeshift.png   for the Linux icon theme
  packaging/icons/hicolor/scalable/apps/tomeshift.svg

The same input always gives the same bytes, so the files are committed and
checked by running this again: with --out DIR it writes the same tree below
DIR instead of the repository."""

import argparse
import pathlib
import struct
import zlib

ICO_SIZES = (32, 16)
PNG_SIZES = (16, 32, 48, 64, 128, 256)

# The drawing in a unit square (0..1), back to front.
SHAPES = [
    # page block, showing to the right and below the cover
    ('rect', (0.22, 0.10, 0.88, 0.94, 0.05), (0xF4, 0xEC, 0xD8)),
    # page edge lines
    ('rect', (0.79, 0.14, 0.82, 0.88, 0.01), (0xC9, 0xBC, 0x9C)),
    # cover
    ('rect', (0.12, 0.04, 0.76, 0.88, 0.07), (0x1F, 0x5F, 0x8B)),
    # spine
    ('rect', (0.12, 0.04, 0.26, 0.88, 0.07), (0x15, 0x43, 0x64)),
    # title plate
    ('rect', (0.32, 0.22, 0.56, 0.38, 0.03), (0xE8, 0xC5, 0x6A)),
    # bookmark ribbon with a notched end
    ('polygon', ((0.60, 0.0), (0.71, 0.0), (0.71, 1.0), (0.655, 0.91), (0.60, 1.0)),
     (0xC8, 0x32, 0x2B)),
]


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
    """The shapes scaled to u pixels, as (inside test, RGBA)."""
    out = []
    for kind, geometry, rgb in SHAPES:
        if kind == 'rect':
            inside = rounded_rect(*(v * u for v in geometry))
        else:
            inside = polygon([(x * u, y * u) for x, y in geometry])
        out.append((inside, rgb + (255,)))
    return out


def samples_for(size):
    # 8x8 up to 64 pixels; past that an edge pixel is a smaller share of the
    # picture and 4x4 keeps the large sizes quick to draw.
    return 8 if size <= 64 else 4


def render(size):
    shapes = layers(float(size))
    samples = samples_for(size)
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    y = py + (sy + 0.5) / samples
                    colour = None
                    for inside, rgba in shapes:
                        if inside(x, y):
                            colour = rgba
                    if colour:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 255
            n = samples * samples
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


def ico(renders):
    images = [dib(renders[size]) for size in ICO_SIZES]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(ICO_SIZES, images):
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b''.join(images)


def png(pixels):
    size = len(pixels)

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data)))

    # 8-bit RGBA, no filter; no time or text chunks, which would vary.
    raw = b''.join(b'\0' + b''.join(bytes(p) for p in row) for row in pixels)
    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def svg():
    side = 256

    def n(v):
        return f'{v * side:.2f}'.rstrip('0').rstrip('.')

    def colour(rgb):
        return '#%02x%02x%02x' % rgb

    lines = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" '
             f'viewBox="0 0 {side} {side}">']
    for kind, geometry, rgb in SHAPES:
        if kind == 'rect':
            x0, y0, x1, y1, r = geometry
            lines.append(f'  <rect x="{n(x0)}" y="{n(y0)}" width="{n(x1 - x0)}" '
                         f'height="{n(y1 - y0)}" rx="{n(r)}" fill="{colour(rgb)}"/>')
        else:
            points = ' '.join(f'{n(x)},{n(y)}' for x, y in geometry)
            lines.append(f'  <polygon points="{points}" fill="{colour(rgb)}"/>')
    lines.append('</svg>')
    return ('\n'.join(lines) + '\n').encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--out', type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent,
                        help='folder to write the tree below (default: the repository)')
    root = parser.parse_args().out
    renders = {size: render(size) for size in sorted(set(ICO_SIZES + PNG_SIZES))}
    files = {'platform/win32/res/tomeshift.ico': ico(renders),
             'packaging/icons/hicolor/scalable/apps/tomeshift.svg': svg()}
    for size in PNG_SIZES:
        files[f'packaging/icons/hicolor/{size}x{size}/apps/tomeshift.png'] = png(renders[size])
    for name, data in files.items():
        target = root / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


if __name__ == '__main__':
    main()
