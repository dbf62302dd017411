"""Draws clocksync's icon, a clock face at ten past ten, and writes it as a Windows .ico file.

  python3 packaging/windows/draw_icon.py src/platform/windows/clocksync.ico

Standard library only, so Debian's python3 runs it as is. The output depends on nothing but this
file: no timestamps, zlib at a fixed level, so a second run gives the same bytes.
"""

import math
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
PNG_FROM = 256  # from here up as PNG, which keeps the file small; below as BMP, which all read

RIM = (0x1D, 0x5F, 0xC8)
RIM_DARK = (0x12, 0x3E, 0x8A)  # the rim's lower edge, for a little depth
FACE = (0xFB, 0xFB, 0xF8)
INK = (0x1E, 0x25, 0x33)  # ticks and hands
ACCENT = (0xE5, 0x3E, 0x3E)  # second hand and centre dot
MINUTE_TICK = (0x9A, 0xA3, 0xB2)

# Ten past ten: the hands frame the face and neither hides the other. Angles run clockwise
# from twelve, in degrees.
HOUR_ANGLE = (10 + 10 / 60) * 30
MINUTE_ANGLE = 10 * 6
SECOND_ANGLE = 35 * 6


def clamp(value):
    return 0.0 if value < 0.0 else 1.0 if value > 1.0 else value


def polar(cx, cy, radius, degrees):
    """The point at radius from the centre in the direction of a clock angle (y grows down)."""
    angle = math.radians(degrees)
    return cx + radius * math.sin(angle), cy - radius * math.cos(angle)


class Canvas:
    """Premultiplied RGBA in floats, one pixel per unit. Shapes give each pixel a coverage
    from their distance to its centre, which antialiases without supersampling."""

    def __init__(self, size):
        self.size = size
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def paint(self, box, coverage, colour):
        """Lays colour over the pixels in box (x0, y0, x1, y1) by coverage(x, y) at their centres.
        colour is an (r, g, b) or a function of the pixel centre giving one."""
        x0, y0, x1, y1 = box
        x0, y0 = max(0, math.floor(x0)), max(0, math.floor(y0))
        x1, y1 = min(self.size, math.ceil(x1)), min(self.size, math.ceil(y1))
        for y in range(y0, y1):
            for x in range(x0, x1):
                px, py = x + 0.5, y + 0.5
                alpha = coverage(px, py)
                if alpha <= 0.0:
                    continue
                r, g, b = colour(px, py) if callable(colour) else colour
                pixel = self.pixels[y * self.size + x]
                keep = 1.0 - alpha
                pixel[0] = r / 255 * alpha + pixel[0] * keep
                pixel[1] = g / 255 * alpha + pixel[1] * keep
                pixel[2] = b / 255 * alpha + pixel[2] * keep
                pixel[3] = alpha + pixel[3] * keep

    def disc(self, cx, cy, radius, colour):
        def coverage(x, y):
            return clamp(radius - math.hypot(x - cx, y - cy) + 0.5)

        self.paint((cx - radius - 1, cy - radius - 1, cx + radius + 1, cy + radius + 1),
                   coverage, colour)

    def stroke(self, ax, ay, bx, by, width, colour, round_ends=True):
        """A line from a to b. Coverage is how much of a pixel-sized window across the line
        falls inside it, so lines thinner than a pixel fade instead of staying a full pixel.
        Without round ends the line stops square at a and b, which keeps ticks crisp."""
        dx, dy = bx - ax, by - ay
        length = math.hypot(dx, dy)
        ux, uy = dx / length, dy / length
        half = width / 2

        def overlap(centre, low, high):
            return max(0.0, min(centre + 0.5, high) - max(centre - 0.5, low))

        def coverage(x, y):
            along = (x - ax) * ux + (y - ay) * uy
            across = abs((x - ax) * uy - (y - ay) * ux)
            if not round_ends:
                return overlap(across, -half, half) * overlap(along, 0.0, length)
            nearest = 0.0 if along < 0.0 else length if along > length else along
            d = math.hypot(x - ax - nearest * ux, y - ay - nearest * uy)
            return overlap(d, -half, half)

        pad = half + 1
        self.paint((min(ax, bx) - pad, min(ay, by) - pad, max(ax, bx) + pad, max(ay, by) + pad),
                   coverage, colour)

    def rgba(self):
        """Rows top down of straight (not premultiplied) 8-bit RGBA, fully transparent pixels
        black so the BMP's colour and its mask agree."""
        rows = []
        for y in range(self.size):
            row = bytearray()
            for r, g, b, a in self.pixels[y * self.size:(y + 1) * self.size]:
                alpha = round(a * 255)
                if alpha == 0:
                    row += b"\0\0\0\0"
                else:
                    row += bytes(min(255, round(c / a * 255)) for c in (r, g, b)) + bytes([alpha])
            rows.append(bytes(row))
        return rows


# The small sizes, set by hand in whole pixels so ticks and rim land on the pixel grid; twelve
# antialiased ticks on a 16 px face are only a grey ring, so these keep the quarters alone.
SMALL = {
    #    margin rim  tick (length, width)  hour (length, width)  minute (length, width)
    16: (0, 1.75, (1, 2), (3.5, 2.0), (5.0, 1.5)),
    20: (1, 1.75, (2, 2), (4.0, 2.0), (6.0, 1.5)),
    24: (1, 2.0, (2, 2), (4.5, 2.0), (7.0, 1.5)),
}


def detail(size):
    """What a size holds, in pixels: the face's outer radius and rim width, how many hour ticks,
    (length, width) of the ticks and hands, and whether there are minute ticks, a second hand
    and a centre dot."""
    if size in SMALL:
        margin, rim, tick, hour, minute = SMALL[size]
        return dict(radius=size / 2 - margin, rim=rim, ticks=4, quarter_tick=tick, hour_tick=None,
                    minute_ticks=False, hour=hour, minute=minute, second=False, dot=0.0)
    radius = size / 2 - round(size / 32)
    rim = radius * 0.13
    if size < 64:
        rim = round(rim)  # a whole-pixel rim keeps the face's edge from blurring into it
    face = radius - rim
    if size < 64:
        quarter_tick = (round(face * 0.2), 2)
        hour_tick = (round(face * 0.12), 1)
    else:
        quarter_tick = (face * 0.18, radius * 0.05)
        hour_tick = (face * 0.12, radius * 0.03)
    return dict(radius=radius, rim=rim, ticks=12, quarter_tick=quarter_tick, hour_tick=hour_tick,
                minute_ticks=size >= 256, hour=(face * 0.5, max(2.0, radius * 0.1)),
                minute=(face * 0.72, max(1.5, radius * 0.065)), second=size >= 40,
                dot=radius * 0.09)


def draw(size):
    canvas = Canvas(size)
    d = detail(size)
    c = size / 2
    radius, face = d["radius"], d["radius"] - d["rim"]

    def rim(x, y):
        # Lighter at the top, darker at the bottom, as if lit from above.
        t = clamp((y - (c - radius)) / (2 * radius))
        return tuple(round(a + (b - a) * t) for a, b in zip(RIM, RIM_DARK))

    canvas.disc(c, c, radius, rim)
    canvas.disc(c, c, face, FACE)

    # Ticks stop a pixel or more short of the rim, so they never merge with it; on the small
    # sizes their ends land on pixel edges.
    outer = face - max(1.0, face * 0.06)
    if size < 64:
        outer = math.floor(outer)
    if d["minute_ticks"]:
        for minute in range(60):
            if minute % 5:
                canvas.stroke(*polar(c, c, outer - face * 0.05, minute * 6),
                              *polar(c, c, outer, minute * 6), radius * 0.012, MINUTE_TICK,
                              round_ends=False)
    for hour in range(0, 12, 12 // d["ticks"]):
        length, width = d["quarter_tick"] if hour % 3 == 0 else d["hour_tick"]
        canvas.stroke(*polar(c, c, outer - length, hour * 30), *polar(c, c, outer, hour * 30),
                      width, INK, round_ends=False)

    for (length, width), angle in ((d["hour"], HOUR_ANGLE), (d["minute"], MINUTE_ANGLE)):
        canvas.stroke(c, c, *polar(c, c, length, angle), width, INK)
    if d["second"]:
        # The second hand runs back past the centre, as on a real clock.
        canvas.stroke(*polar(c, c, -face * 0.2, SECOND_ANGLE),
                      *polar(c, c, face * 0.82, SECOND_ANGLE), max(1.0, radius * 0.025), ACCENT)
    if d["dot"]:
        canvas.disc(c, c, d["dot"], ACCENT)
    return canvas.rgba()


def bmp(size, rows):
    """A BMP icon entry: the header counts the colour rows and the mask rows as one image of
    twice the height; both are stored bottom up. The 1-bit mask marks the transparent pixels
    for readers that ignore alpha; its rows are padded to 32 bits."""
    colour = bytearray()
    mask = bytearray()
    stride = (size + 31) // 32 * 4
    for row in reversed(rows):
        bits = bytearray(stride)
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            colour += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    # BITMAPINFOHEADER: 32 bits a pixel, uncompressed, no palette.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(colour) + bytes(mask)


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    # No row filters: the flat colours already compress well, and on this image Sub or Up
    # only make the IDAT bigger.
    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon(images):
    """ICONDIR, one ICONDIRENTRY per image (a width or height of 256 is stored as 0), then the
    images in the same order."""
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    data = b""
    for size, image in images:
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return directory + data


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_icon.py OUTPUT.ico")
    images = []
    for size in SIZES:
        rows = draw(size)
        images.append((size, png(size, rows) if size >= PNG_FROM else bmp(size, rows)))
    with open(sys.argv[1], "wb") as out:
        out.write(icon(images))


if __name__ == "__main__":
    main()
