#!/usr/bin/env python3
"""Writes the program's compiled-in resources into app/resources/:

  alert.wav     the alert chime: RIFF WAVE, PCM, mono, 22,050 Hz, 16-bit,
                16,989 samples (33,978 bytes of data, 34,022 bytes in all)
  sentrel16.ico the window and tray icon: 16 x 16, 16 colours, 318 bytes
  sentrel32.ico the application icon: 32 x 32, 16 colours
  sentrel32.png the same picture for desktops that want PNG

Deterministic: running it again gives the same bytes. Standard library only.
"""

import math
import os
import struct
import sys
import zlib

RATE = 22050
SAMPLES = 16989  # 33,978 bytes of 16-bit samples

# The classic 16-colour palette, in index order (R, G, B).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, GREY, SILVER, BLUE, YELLOW, WHITE, CYAN = 0, 4, 8, 7, 12, 11, 15, 14
TRANSPARENT = None


def chime():
    """Two bell strokes a major third apart (E6 then C6), each a few inharmonic
    partials with their own decay, faded in over 2 ms and out over the last
    30 ms so that neither end clicks."""
    strokes = [(0.0, 1318.5), (0.16, 1046.5)]
    partials = [(1.0, 1.0, 5.0), (2.76, 0.35, 9.0), (5.40, 0.12, 14.0), (0.5, 0.20, 4.0)]
    out = bytearray()
    peak = 0.0
    values = []
    for n in range(SAMPLES):
        t = n / RATE
        v = 0.0
        for start, f0 in strokes:
            if t < start:
                continue
            u = t - start
            for ratio, amp, decay in partials:
                v += amp * math.exp(-decay * u) * math.sin(2 * math.pi * f0 * ratio * u)
            v *= 1.0 if u > 0.002 else u / 0.002
        values.append(v)
        peak = max(peak, abs(v))
    fade = int(0.030 * RATE)
    for n, v in enumerate(values):
        tail = SAMPLES - 1 - n
        if tail < fade:
            v *= tail / fade
        out += struct.pack("<h", int(round(v / peak * 0.7 * 32767)))
    return bytes(out)


def wav(samples):
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, RATE, RATE * 2, 2, 16)
    data = struct.pack("<4sI", b"data", len(samples)) + samples
    body = b"WAVE" + fmt + data
    return struct.pack("<4sI", b"RIFF", len(body)) + body


def picture(size):
    """The icon: a navy disc with a white eye and a blue iris, watching.
    Returns rows of palette indices (None for transparent), top row first."""
    rows = []
    c = (size - 1) / 2.0
    r_disc = size / 2.0 - 0.2
    for y in range(size):
        row = []
        for x in range(size):
            dx, dy = (x - c) / r_disc, (y - c) / r_disc
            d = math.hypot(dx, dy)
            if d > 1.0:
                row.append(TRANSPARENT)
                continue
            # The eye: the area between two arcs, 0.8 wide and 0.45 high.
            ex, ey = dx / 0.8, dy / 0.45
            in_eye = abs(ex) < 1.0 and abs(ey) < (1.0 - ex * ex)
            iris = math.hypot(dx, dy) < 0.30
            pupil = math.hypot(dx, dy) < 0.13
            if d > 0.88:
                row.append(BLACK if d > 0.96 else BLUE)
            elif pupil:
                row.append(BLACK)
            elif iris and in_eye:
                row.append(CYAN if dx < -0.05 and dy < -0.05 else BLUE)
            elif in_eye:
                row.append(WHITE)
            elif abs(ey) < (1.0 - ex * ex) + 0.25 and abs(ex) < 1.1:
                row.append(YELLOW)
            else:
                row.append(NAVY)
        rows.append(row)
    return rows


def ico(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    xor = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(rows):  # bottom-up
        for x in range(0, size, 2):
            hi = row[x] or 0
            lo = row[x + 1] or 0
            xor.append((hi << 4) | lo)
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p is TRANSPARENT:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    image = header + palette + bytes(xor) + bytes(mask)
    entry = struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + image


def png(rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for p in row:
            raw += bytes(PALETTE[p]) + b"\xff" if p is not None else b"\0\0\0\0"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "resources")
    if len(sys.argv) > 1:
        root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    sound = wav(chime())
    small = ico(picture(16))
    assert len(sound) == 34022 and len(small) == 318
    outputs = {
        "alert.wav": sound,
        "sentrel16.ico": small,
        "sentrel32.ico": ico(picture(32)),
        "sentrel32.png": png(picture(32)),
    }
    for name, data in outputs.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
