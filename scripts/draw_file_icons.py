#!/usr/bin/env python3
"""Draws the file icons of the user area's files browser.

draw_file_icons.py FOLDER  writes into FOLDER:
  folder.gif, back.gif, compressed_file.gif  20 x 22 GIF89a images with a transparent background;
  tar.gif                                    a 30 x 30 RGB PNG (the browser serves it as image/png).
The pictures are the character maps below, one character a pixel; the build embeds the files.
"""
import os
import struct
import sys
import zlib

# Palette of the GIF icons: index 0 is transparent.
PALETTE = {
    ' ': (255, 255, 255),  # transparent
    'K': (40, 40, 40),     # outline
    'Y': (240, 200, 80),   # folder body
    'L': (250, 224, 140),  # folder light
    'D': (200, 150, 40),   # folder shade
    'G': (40, 140, 60),    # arrow
    'g': (120, 200, 130),  # arrow light
    'W': (255, 255, 255),  # page
    'S': (190, 190, 190),  # page fold
    'B': (60, 90, 170),    # zip band
    'b': (150, 170, 220),  # zip teeth
}
ORDER = ' KYLDGgWSBb'

FOLDER = [
    "                    ",
    "                    ",
    "                    ",
    "                    ",
    " KKKKKK             ",
    "KLLLLLLK            ",
    "KLYYYYYYKKKKKKKKKKK ",
    "KLYYYYYYYYYYYYYYYYK ",
    "KLLLLLLLLLLLLLLLLLLK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KLYYYYYYYYYYYYYYYYDK",
    "KDDDDDDDDDDDDDDDDDDK",
    " KKKKKKKKKKKKKKKKKK ",
    "                    ",
    "                    ",
    "                    ",
]

BACK = [
    "                    ",
    "                    ",
    "       K            ",
    "      KgK           ",
    "     KgGGK          ",
    "    KgGGGGK         ",
    "   KgGGGGGGK        ",
    "  KgGGGGGGGGK       ",
    "  KKKKgGGKKKK       ",
    "     KgGGK          ",
    "     KgGGK          ",
    "     KgGGK          ",
    "     KgGGK          ",
    "     KgGGGKKKKKKKKK ",
    "     KggGGGGGGGGGGK ",
    "      KgGGGGGGGGGGK ",
    "       KKKKKKKKKKKK ",
    "                    ",
    "                    ",
    "                    ",
    "                    ",
    "                    ",
]

COMPRESSED = [
    "                    ",
    "   KKKKKKKKKKK      ",
    "   KWWWBbWWWWKK     ",
    "   KWWWbBWWWWKSK    ",
    "   KWWWBbWWWWKSSK   ",
    "   KWWWbBWWWWKKKKK  ",
    "   KWWWBbWWWWWWWWK  ",
    "   KWWWbBWWWWWWWWK  ",
    "   KWWWBbWWWWWWWWK  ",
    "   KWWWbBWWWWWWWWK  ",
    "   KWWKKKKWWWWWWWK  ",
    "   KWWKBBKWWWWWWWK  ",
    "   KWWKBBKWWWWWWWK  ",
    "   KWWKKKKWWWWWWWK  ",
    "   KWWWWWWWWWWWWWK  ",
    "   KWWWWWWWWWWWWWK  ",
    "   KWWWWWWWWWWWWWK  ",
    "   KWWWWWWWWWWWWWK  ",
    "   KWWWWWWWWWWWWWK  ",
    "   KSSSSSSSSSSSSSK  ",
    "   KKKKKKKKKKKKKKK  ",
    "                    ",
]

# The archive icon: a box with a strap, on white.
TAR_COLOURS = {
    '.': (255, 255, 255),
    'K': (50, 35, 20),
    'T': (190, 140, 80),   # box top
    'F': (160, 110, 55),   # box front
    'S': (120, 80, 40),    # box side
    'R': (180, 40, 40),    # strap
    'r': (220, 90, 90),    # strap light
}
TAR = [
    "..............................",
    "..............................",
    "..............................",
    "..............................",
    "........KKKKKKKKKKKKKKKKKK....",
    ".......KTTTTTTTTRrTTTTTTTKK...",
    "......KTTTTTTTTRrTTTTTTTKSK...",
    ".....KTTTTTTTTRrTTTTTTTKSSK...",
    "....KTTTTTTTTRrTTTTTTTKSSSK...",
    "...KKKKKKKKKKRrKKKKKKKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSSK...",
    "...KFFFFFFFFKKKKFFFFFKSSSSK...",
    "...KFFFFFFFFKTTKFFFFFKSSSSK...",
    "...KFFFFFFFFKTTKFFFFFKSSSSK...",
    "...KFFFFFFFFKKKKFFFFFKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSSK...",
    "...KFFFFFFFFFRrFFFFFFKSSSK....",
    "...KFFFFFFFFFRrFFFFFFKSSK.....",
    "...KFFFFFFFFFRrFFFFFFKSK......",
    "...KFFFFFFFFFRrFFFFFFKK.......",
    "...KKKKKKKKKKKKKKKKKKK........",
    "..............................",
    "..............................",
    "..............................",
    "..............................",
    "..............................",
]


def lzw(indices, min_size):
    """The GIF variant of LZW: variable code width from min_size + 1 up to 12 bits."""
    clear = 1 << min_size
    end = clear + 1
    bits = []

    def emit(code, width):
        for i in range(width):
            bits.append((code >> i) & 1)

    def fresh():
        return {(i,): i for i in range(clear)}, end + 1, min_size + 1

    table, next_code, width = fresh()
    emit(clear, width)
    current = ()
    for index in indices:
        extended = current + (index,)
        if extended in table:
            current = extended
            continue
        emit(table[current], width)
        if next_code >= 4096:
            emit(clear, width)
            table, next_code, width = fresh()
        else:
            if next_code >= (1 << width):
                width += 1
            table[extended] = next_code
            next_code += 1
        current = (index,)
    if current:
        emit(table[current], width)
    emit(end, width)
    data = bytearray()
    for i in range(0, len(bits), 8):
        byte = 0
        for j, bit in enumerate(bits[i:i + 8]):
            byte |= bit << j
        data.append(byte)
    return bytes(data)


def gif(rows):
    height = len(rows)
    width = len(rows[0])
    assert all(len(row) == width for row in rows)
    colours = [PALETTE[c] for c in ORDER]
    colours += [(0, 0, 0)] * (16 - len(colours))
    indices = [ORDER.index(c) for row in rows for c in row]
    out = bytearray(b'GIF89a')
    # Global colour table of 16 entries.
    out += struct.pack('<HHBBB', width, height, 0x80 | 0x30 | 0x03, 0, 0)
    for r, g, b in colours:
        out += bytes((r, g, b))
    # Graphic control: index 0 transparent.
    out += bytes((0x21, 0xF9, 4, 0x01, 0, 0, 0, 0))
    out += b',' + struct.pack('<HHHHB', 0, 0, width, height, 0)
    min_size = 4
    data = lzw(indices, min_size)
    out.append(min_size)
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out.append(len(block))
        out += block
    out += b'\x00;'
    return bytes(out)


def png(rows):
    height = len(rows)
    width = len(rows[0])
    assert all(len(row) == width for row in rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for c in row:
            raw += bytes(TAR_COLOURS[c])

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    files = {
        'folder.gif': gif(FOLDER),
        'back.gif': gif(BACK),
        'compressed_file.gif': gif(COMPRESSED),
        'tar.gif': png(TAR),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
