"""Reader for the PC Screen Font files (PSF 1 and PSF 2) that the Linux console uses.

A font is returned as a `BitmapFont`: its cell width and height and a map from Unicode code
point to glyph. A glyph is a tuple of rows; each row is an int whose bit (width - 1 - x) is
pixel x, so that bit 7 of an 8-pixel row is the left-most pixel, as on VGA hardware.
"""

import gzip
import struct

PSF1_MAGIC = b"\x36\x04"
PSF1_MODE512 = 0x01
PSF1_MODEHASTAB = 0x02
PSF1_SEPARATOR = 0xFFFF
PSF1_STARTSEQ = 0xFFFE

PSF2_MAGIC = b"\x72\xb5\x4a\x86"
PSF2_HAS_UNICODE_TABLE = 0x01
PSF2_SEPARATOR = 0xFF
PSF2_STARTSEQ = 0xFE


class FontFormatError(Exception):
    pass


class BitmapFont:
    def __init__(self, name, width, height, glyphs, unicode_map, primary):
        self.name = name
        self.width = width
        self.height = height
        self.glyphs = glyphs  # list of tuples of row ints, in file order
        self.unicode_map = unicode_map  # code point -> glyph index
        # glyph index -> the first code point its table entry lists. The console fonts list a
        # glyph's own character first and the characters it merely stands in for after it
        # (an up arrow for the triangle, a single line for the double one).
        self.primary = primary

    def is_primary(self, code_point):
        index = self.unicode_map.get(code_point)
        return index is not None and self.primary.get(index) == code_point

    def glyph(self, code_point):
        """The glyph for a code point, or None when the font has none."""
        index = self.unicode_map.get(code_point)
        return None if index is None else self.glyphs[index]


def _rows(data, offset, width, height):
    row_bytes = (width + 7) // 8
    rows = []
    for r in range(height):
        start = offset + r * row_bytes
        value = int.from_bytes(data[start:start + row_bytes], "big")
        rows.append(value >> (row_bytes * 8 - width))
    return tuple(rows)


def _psf1(name, data):
    mode, charsize = data[2], data[3]
    count = 512 if mode & PSF1_MODE512 else 256
    glyphs = [_rows(data, 4 + i * charsize, 8, charsize) for i in range(count)]
    umap, primary = {}, {}
    if mode & PSF1_MODEHASTAB:
        pos = 4 + count * charsize
        for index in range(count):
            in_sequence = False
            while True:
                if pos + 2 > len(data):
                    raise FontFormatError(f"{name}: Unicode table cut short")
                (value,) = struct.unpack_from("<H", data, pos)
                pos += 2
                if value == PSF1_SEPARATOR:
                    break
                if value == PSF1_STARTSEQ:
                    in_sequence = True  # combining sequences are not single characters
                elif not in_sequence:
                    umap.setdefault(value, index)
                    primary.setdefault(index, value)
    return BitmapFont(name, 8, charsize, glyphs, umap, primary)


def _utf8_values(chunk):
    return [ord(c) for c in chunk.decode("utf-8")]


def _psf2(name, data):
    (_, _, headersize, flags, length, charsize, height, width) = struct.unpack_from("<4sIIIIIII", data, 0)
    if charsize != height * ((width + 7) // 8):
        raise FontFormatError(f"{name}: glyph size {charsize} does not match {width}x{height}")
    glyphs = [_rows(data, headersize + i * charsize, width, height) for i in range(length)]
    umap, primary = {}, {}
    if flags & PSF2_HAS_UNICODE_TABLE:
        pos = headersize + length * charsize
        for index in range(length):
            end = data.index(bytes([PSF2_SEPARATOR]), pos)
            entry = data[pos:end]
            pos = end + 1
            singles = entry.split(bytes([PSF2_STARTSEQ]))[0]
            for value in _utf8_values(singles):
                umap.setdefault(value, index)
                primary.setdefault(index, value)
    return BitmapFont(name, width, height, glyphs, umap, primary)


def load(path):
    """Reads a PSF file, gzip-compressed or not."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] == PSF1_MAGIC:
        return _psf1(path, data)
    if data[:4] == PSF2_MAGIC:
        return _psf2(path, data)
    raise FontFormatError(f"{path}: not a PSF font")
