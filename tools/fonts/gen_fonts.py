#!/usr/bin/env python3
"""Generates the console's built-in font table `conio_fontdata` from Debian font packages.

    tools/fonts/gen_fonts.py [--out DIR] [--png DIR] [--verbose]

Writes into DIR (default: src/console of this repository):
  conio_fonts_data.cc     the table: descriptions, code pages and glyph pointers of fonts 0-44
  conio_fonts_glyphs.h    declarations of the glyph arrays
  conio_fonts_<src>.cc    the glyph arrays, one file per source family
  FONTS-LICENSES.md       where every font's glyphs come from, with the licences

With --png, also writes one picture per font (every glyph of every size) into that directory
for a person to look at.

Sources (Debian packages, none of them GPL): console-setup-linux (VGA, Terminus and Fixed
console fonts), fonts-sixtyfour (Commodore 64) and fonts-amiga (Amiga). Glyphs no source has
are computed (block and mosaic graphics) or drawn by hand in hand_glyphs.txt.
"""

import argparse
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import codepages  # noqa: E402
import drawn  # noqa: E402
import psf  # noqa: E402
import sheets  # noqa: E402
import ttf  # noqa: E402

CONSOLEFONTS = "/usr/share/consolefonts"
C64_TTF = "/usr/share/fonts/truetype/sixtyfour/C-64-Regular.ttf"
AMIGA_TTF = "/usr/share/fonts/truetype/amiga/Amiga-Regular.ttf"

PACKAGES = {
    CONSOLEFONTS: "console-setup-linux",
    C64_TTF: "fonts-sixtyfour",
    AMIGA_TTF: "fonts-amiga",
}

# Cell sizes by table column: (width, height, C++ field).
SIZES = {16: (8, 16, "eight_by_sixteen"), 14: (8, 14, "eight_by_fourteen"),
         8: (8, 8, "eight_by_eight"), 20: (12, 20, "twelve_by_twenty")}


class GeneratorError(Exception):
    pass


def require(path):
    if not os.path.exists(path):
        package = next((p for prefix, p in PACKAGES.items() if path.startswith(prefix)), None)
        raise GeneratorError(f"missing {path}: install the Debian package {package}"
                             f" (scripts/packages/fonts.txt lists every package the fonts need)")
    return path


# ---------------------------------------------------------------------------------------
# Glyph providers. Each answers lookup(key, w, h) with (glyph, label of the source that drew
# it), or None when it has no glyph for the key at that cell size.

# The console-setup fonts hold one script each; together they cover every code page here.
# Files later in the list only fill what the earlier ones lack.
PSF_SETS = ["Uni2", "Uni1", "Uni3", "Lat15", "Lat2", "Lat7", "Lat38", "CyrSlav", "CyrKoi",
            "FullCyrSlav", "CyrAsia", "FullCyrAsia", "Greek", "FullGreek", "Hebrew", "Armenian"]

_psf_cache = {}


def _or_rows(g, picks):
    v = 0
    for p in picks:
        v |= g[p]
    return v


# Box-drawing and block code points; the lines at U+2571-U+2573 are left out because the
# console fonts rightly draw them with the '/', '\\' and 'X' glyphs.
BOX_RANGE = (0x2500, 0x259F)
BOX_ASCII_ALIKES = {0x2571, 0x2572, 0x2573}


def _box_glyphs(font):
    return {i for c, i in font.unicode_map.items()
            if BOX_RANGE[0] <= c <= BOX_RANGE[1] and c not in BOX_ASCII_ALIKES}


class PsfFamily:
    """One face of the console-setup fonts (e.g. "VGA16"), across its script files.

    Some of the 8-row files map letters onto their box-drawing glyphs (Cyrillic GHE onto a
    T-junction, for one); a letter whose glyph is also a box-drawing glyph of the same file
    is taken as missing there."""

    def __init__(self, face, sets=None):
        self.face = face
        self.sets = sets or PSF_SETS
        self._fonts = None

    def fonts(self):
        if self._fonts is None:
            require(CONSOLEFONTS)
            self._fonts = []
            for s in self.sets:
                path = os.path.join(CONSOLEFONTS, f"{s}-{self.face}.psf.gz")
                if os.path.exists(path):
                    if path not in _psf_cache:
                        font = psf.load(path)
                        _psf_cache[path] = (font, _box_glyphs(font))
                    self._fonts.append(_psf_cache[path])
            if not self._fonts:
                raise GeneratorError(f"no {self.face} fonts in {CONSOLEFONTS}:"
                                     " install the Debian package console-setup-linux")
        return self._fonts

    def lookup(self, key, w, h):
        """A file that draws the character as its own glyph wins over files that only let
        another character's glyph stand in for it."""
        if not isinstance(key, int):
            return None
        letter = key >= 0x80 and unicodedata.category(chr(key)).startswith("L")
        fallback = None
        for font, box in self.fonts():
            if font.width != w or font.height != h:
                continue
            index = font.unicode_map.get(key)
            if index is None or (letter and index in box):
                continue
            if font.is_primary(key):
                return font.glyphs[index], self.face
            if fallback is None:
                fallback = font.glyphs[index]
        return None if fallback is None else (fallback, self.face)


class PixelTrueType:
    """An 8x8 pixel face from a TrueType font, at 8 rows or scaled to 14 or 16 rows."""

    ROWS = {8: [(i,) for i in range(8)],
            16: [(i // 2,) for i in range(16)],
            14: [(0,), (1,), (1,), (2,), (2,), (3,), (3,), (4,), (4,), (5,), (5,), (6,), (6,), (7,)]}

    def __init__(self, path, step_x, step_y, substitutes, label):
        self.path = path
        self.step_x = step_x
        self.step_y = step_y
        self.substitutes = substitutes  # code point wanted -> code point in the font
        self.label = label
        self._font = None

    def font(self):
        if self._font is None:
            self._font = ttf.load(require(self.path), self.step_x, self.step_y, 8, 8)
        return self._font

    def lookup(self, key, w, h):
        if not isinstance(key, int) or w != 8 or h not in self.ROWS:
            return None
        g = self.font().glyph(self.substitutes.get(key, key))
        if g is None:
            return None
        return tuple(_or_rows(g, picks) for picks in self.ROWS[h]), self.label


class Hand:
    def lookup(self, key, w, h):
        g = drawn.hand(key, w, h)
        return None if g is None else (g, "drawn")


class Geometric:
    def lookup(self, key, w, h):
        if isinstance(key, tuple) and key[0] == "mosaic":
            return drawn.mosaic(key[1], w, h), "computed"
        g = drawn.geometric(key, w, h) if isinstance(key, int) else None
        return None if g is None else (g, "computed")


def may_be_blank(key):
    """Whether a blank glyph is a true drawing of the key: spaces and format characters.
    A source font that maps any other character to a blank glyph lacks that glyph."""
    if isinstance(key, tuple):
        return key == ("mosaic", 0)
    return unicodedata.category(chr(key)) in ("Zs", "Cf", "Cc")


class Chain:
    """The first answer of several providers, as one provider."""

    def __init__(self, providers):
        self.providers = providers

    def lookup(self, key, w, h):
        for p in self.providers:
            found = p.lookup(key, w, h)
            if found is not None and (any(found[0]) or may_be_blank(key)):
                return found
        return None


class Only:
    """A provider limited to the code points of some ranges."""

    def __init__(self, inner, ranges):
        self.inner = inner
        self.ranges = ranges

    def lookup(self, key, w, h):
        if isinstance(key, int) and any(lo <= key <= hi for lo, hi in self.ranges):
            return self.inner.lookup(key, w, h)
        return None


class Widened:
    """A 10-pixel-wide face set in a 12-pixel cell: one column of paper on each side, except
    that glyphs touching an edge (lines and blocks meant to join the next cell) are extended
    to the new edge."""

    def __init__(self, inner, from_w):
        self.inner = inner
        self.from_w = from_w

    def lookup(self, key, w, h):
        found = self.inner.lookup(key, self.from_w, h)
        if found is None:
            return None
        g, label = found
        pad = w - self.from_w
        left, right = pad // 2, pad - pad // 2
        left_bit = 1 << (self.from_w - 1)
        out = []
        for r in g:
            v = r << right
            if r & left_bit:
                v |= ((1 << left) - 1) << (self.from_w + right)
            if r & 1:
                v |= (1 << right) - 1
            out.append(v)
        return tuple(out), label + " widened"


class RowMapped:
    """A face of another height, rows picked (and OR-ed) by a table: out row i is the union
    of the source rows rows[i]."""

    def __init__(self, inner, from_h, rows, how):
        self.inner = inner
        self.from_h = from_h
        self.rows = rows
        self.how = how

    def lookup(self, key, w, h):
        if h != len(self.rows):
            return None
        found = self.inner.lookup(key, w, self.from_h)
        if found is None:
            return None
        g, label = found
        return tuple(_or_rows(g, picks) for picks in self.rows), f"{label} {self.how}"


class Thinned:
    """A lighter form of a face whose vertical strokes are two pixels wide: the right-most
    pixel of every horizontal run of two or more is removed."""

    def __init__(self, inner):
        self.inner = inner

    def lookup(self, key, w, h):
        found = self.inner.lookup(key, w, h)
        if found is None:
            return None
        g, label = found
        mask = (1 << w) - 1
        out = []
        for r in g:
            isolated = r & ~(r << 1) & ~(r >> 1)
            out.append(((r & (r << 1)) | isolated) & mask)
        return tuple(out), label + " thinned"


class FromEight:
    """An 8-row provider shown in a 16- or 14-row cell, rows repeated as the 8x8-based
    home-computer faces are (see PixelTrueType.ROWS)."""

    def __init__(self, inner):
        self.inner = inner

    def lookup(self, key, w, h):
        if h not in (16, 14):
            return None
        found = self.inner.lookup(key, w, 8)
        if found is None:
            return None
        g, label = found
        return tuple(_or_rows(g, p) for p in PixelTrueType.ROWS[h]), label + " scaled"


# Code points that are invisible (direction marks): a blank glyph is their correct form.
INVISIBLE = {0x200E, 0x200F}


# ---------------------------------------------------------------------------------------
# The faces.

HAND = Hand()
GEOMETRIC = Geometric()

VGA = {h: PsfFamily(f"VGA{h}") for h in (16, 14, 8)}
TERMINUS = {h: PsfFamily(f"Terminus{h}") for h in (16, 14)}
TERMINUS_BOLD = {h: PsfFamily(f"TerminusBold{h}") for h in (16, 14)}
TERMINUS_BOLD_VGA = {h: PsfFamily(f"TerminusBoldVGA{h}") for h in (16, 14)}
FIXED = {h: PsfFamily(f"Fixed{h}") for h in (16, 14, 13)}
TERMINUS_20 = Widened(PsfFamily("Terminus20x10"), 10)

# 8x8 glyphs derived from a taller face: the rows that best keep the cap height, the x-height
# and one row of descender.
FIXED13_TO_8 = RowMapped(FIXED[13], 13, [(2,), (3,), (5,), (6,), (7,), (9,), (10,), (11, 12)],
                         "reduced")
VGA16_FULL = Chain([HAND, VGA[16]])
VGA16_TO_8 = RowMapped(VGA16_FULL, 16, [(2,), (3,), (5,), (6,), (7,), (10,), (11,), (13,)],
                       "reduced")
# The 14-row VGA face is the 16-row one without its two bottom rows wherever a glyph has no
# descender, which holds for the symbols it lacks.
VGA16_TO_14 = RowMapped(VGA16_FULL, 16, [(i,) for i in range(14)], "cut")
# The 8-row console-setup face maps most Greek letters to unrelated glyphs; Greek comes from
# the 16-row face instead.
GREEK = [(0x0370, 0x03FF)]
# Of the 8-row files, FullCyrSlav has the one complete and correct Cyrillic alphabet.
CYRILLIC = [(0x0400, 0x04FF)]
VGA8_CYRILLIC = Only(PsfFamily("VGA8", ["FullCyrSlav"]), CYRILLIC)

# The C64 face draws PETSCII's lines two pixels wide under the heavy box-drawing code points,
# keeps the graphics that older Unicode lacked in its private-use area, and has a few shapes
# under neighbouring code points.
C64_SUBSTITUTES = {
    0x2500: 0x2501, 0x2502: 0x2503, 0x250C: 0x250F, 0x2510: 0x2513, 0x2514: 0x2517,
    0x2518: 0x251B, 0x251C: 0x2523, 0x2524: 0x252B, 0x252C: 0x2533, 0x2534: 0x253B,
    0x253C: 0x254B, 0x2592: 0x2593, 0x1FB98: 0x25A7, 0x1FB99: 0x25A8,
    0x1FB78: 0xE000, 0x1FB77: 0xE001, 0x1FB76: 0xE002, 0x1FB7A: 0xE003, 0x1FB71: 0xE004,
    0x1FB74: 0xE005, 0x1FB7C: 0xE006, 0x1FB7D: 0xE007, 0x1FB7E: 0xE008, 0x1FB7B: 0xE009,
    0x1FB70: 0xE00A, 0x1FB75: 0xE00B, 0x1FB8C: 0xE00C, 0x1FB72: 0xE00D, 0x1FB8F: 0xE00E,
    0x1FB87: 0xE00F, 0x1FB88: 0xE010, 0x1FB82: 0xE011, 0x1FB83: 0xE012, 0x1FB7F: 0xE013,
    0x1FB96: 0xE06F,
}
C64 = PixelTrueType(C64_TTF, 128, 128, C64_SUBSTITUTES, "Sixtyfour")
AMIGA = PixelTrueType(AMIGA_TTF, 64, 128, {}, "Amiga")


def chain(*providers):
    return list(providers)


VGA_CHAIN = {
    16: chain(HAND, VGA[16], GEOMETRIC),
    14: chain(HAND, VGA[14], VGA16_TO_14, GEOMETRIC),
    8: chain(HAND, VGA8_CYRILLIC, Only(VGA16_TO_8, GREEK), VGA[8], VGA16_TO_8, GEOMETRIC),
}


def face_chain(face, h):
    """A face of its own, with the VGA glyphs filling what it lacks."""
    return chain(face[h], *VGA_CHAIN[h])


ARMENIAN_CHAIN = {
    16: face_chain(FIXED, 16),
    14: face_chain(FIXED, 14),
    8: chain(*VGA_CHAIN[8], FIXED13_TO_8),
}
TERMINUS_12X20 = chain(HAND, TERMINUS_20, GEOMETRIC)
C64_CHAIN = {16: chain(C64, FromEight(HAND), GEOMETRIC), 8: chain(C64, HAND, GEOMETRIC)}
# The Amiga face lacks the PC control glyphs; the 8-row VGA ones, scaled as the face is,
# keep its look.
AMIGA_CHAIN = {8: chain(AMIGA, *VGA_CHAIN[8])}
AMIGA_CHAIN.update({h: chain(AMIGA, FromEight(Chain(AMIGA_CHAIN[8][1:])))
                    for h in (16, 14)})
# MicroKnight and mO'sOul are lighter faces than Topaz; no free font of them exists, so their
# rows show the Topaz-style face with one-pixel strokes.
AMIGA_THIN_CHAIN = {h: chain(Thinned(AMIGA), *c[1:]) for h, c in AMIGA_CHAIN.items()}


# ---------------------------------------------------------------------------------------
# The table: font number, description, code page, and the provider chain per size. The
# `file` of each size names the C++ file (by source family) that holds the glyphs.

def vga_sizes(*heights):
    return {h: ("vga", VGA_CHAIN[h]) for h in heights}


FONTS = [
    (0, "Codepage 437 English", 0,
     {**vga_sizes(16, 14, 8), 20: ("terminus", TERMINUS_12X20)}),
    (1, "Codepage 1251 Cyrillic, (swiss)", 1, {16: ("fixed", face_chain(FIXED, 16))}),
    (2, "Russian koi8-r", 3, vga_sizes(16, 14, 8)),
    (3, "ISO-8859-2 Central European", 4, vga_sizes(16, 14, 8)),
    (4, "ISO-8859-4 Baltic wide (VGA 9bit mapped)", 5,
     {16: ("terminus", face_chain(TERMINUS_BOLD_VGA, 16))}),
    (5, "Codepage 866 (c) Russian", 6, {16: ("fixed", face_chain(FIXED, 16))}),
    (6, "ISO-8859-9 Turkish", 7, vga_sizes(16)),
    (7, "haik8 codepage (use only with armscii8 screenmap)", 22,
     {16: ("fixed", ARMENIAN_CHAIN[16]), 14: ("fixed", ARMENIAN_CHAIN[14]),
      8: ("fixed", ARMENIAN_CHAIN[8])}),
    (8, "ISO-8859-8 Hebrew", 8, vga_sizes(16, 14, 8)),
    (9, "Ukrainian font koi8-u", 9, vga_sizes(16, 14, 8)),
    (10, "ISO-8859-15 West European, (thin)", 10, {16: ("terminus", face_chain(TERMINUS, 16))}),
    (11, "ISO-8859-4 Baltic (VGA 9bit mapped)", 5, vga_sizes(16, 14, 8)),
    (12, "Russian koi8-r (b)", 3, {16: ("terminus", face_chain(TERMINUS_BOLD, 16))}),
    (13, "ISO-8859-4 Baltic wide", 5, {16: ("terminus", face_chain(TERMINUS_BOLD, 16))}),
    (14, "ISO-8859-5 Cyrillic", 11, vga_sizes(16, 14, 8)),
    (15, "ARMSCII-8 Character set", 21,
     {16: ("fixed", ARMENIAN_CHAIN[16]), 14: ("fixed", ARMENIAN_CHAIN[14]),
      8: ("fixed", ARMENIAN_CHAIN[8])}),
    (16, "ISO-8859-15 West European", 10, vga_sizes(16, 14, 8)),
    (17, "Codepage 850 Multilingual Latin I, (thin)", 12,
     {16: ("terminus", face_chain(TERMINUS, 16)), 8: ("vga", VGA_CHAIN[8])}),
    (18, "Codepage 850 Multilingual Latin I", 12, vga_sizes(16, 14, 8)),
    (19, "Codepage 865 Norwegian, (thin)", 14,
     {16: ("terminus", face_chain(TERMINUS, 16)), 8: ("vga", VGA_CHAIN[8])}),
    (20, "Codepage 1251 Cyrillic", 1, vga_sizes(16, 14, 8)),
    (21, "ISO-8859-7 Greek", 16, vga_sizes(16, 14, 8)),
    (22, "Russian koi8-r (c)", 3, {16: ("fixed", face_chain(FIXED, 16))}),
    (23, "ISO-8859-4 Baltic", 5, vga_sizes(16, 14, 8)),
    (24, "ISO-8859-1 West European", 17, vga_sizes(16, 14, 8)),
    (25, "Codepage 866 Russian", 18, vga_sizes(16, 14, 8)),
    (26, "Codepage 437 English, (thin)", 0,
     {16: ("terminus", face_chain(TERMINUS, 16)), 8: ("vga", VGA_CHAIN[8])}),
    (27, "Codepage 866 (b) Russian", 18, {16: ("terminus", face_chain(TERMINUS_BOLD, 16))}),
    (28, "Codepage 865 Norwegian", 14, vga_sizes(16, 14, 8)),
    (29, "Ukrainian font cp866u", 19, vga_sizes(16, 14, 8)),
    (30, "ISO-8859-1 West European, (thin)", 17, {16: ("terminus", face_chain(TERMINUS, 16))}),
    (31, "Codepage 1131 Belarusian, (swiss)", 20, {16: ("fixed", face_chain(FIXED, 16))}),
    (32, "Commodore 64 (UPPER)", 24, {16: ("c64", C64_CHAIN[16]), 8: ("c64", C64_CHAIN[8])}),
    (33, "Commodore 64 (Lower)", 25, {16: ("c64", C64_CHAIN[16]), 8: ("c64", C64_CHAIN[8])}),
    (34, "Commodore 128 (UPPER)", 24, "same as 32"),
    (35, "Commodore 128 (Lower)", 25, {16: ("c64", C64_CHAIN[16]), 8: ("c64", C64_CHAIN[8])}),
    (36, "Atari", 23, {16: ("c64", C64_CHAIN[16]), 8: ("c64", C64_CHAIN[8])}),
    (37, "P0T NOoDLE (Amiga)", 17, {16: ("amiga", AMIGA_CHAIN[16]), 14: ("amiga", AMIGA_CHAIN[14])}),
    (38, "mO'sOul (Amiga)", 17,
     {16: ("amiga", AMIGA_THIN_CHAIN[16]), 8: ("amiga", AMIGA_THIN_CHAIN[8])}),
    (39, "MicroKnight Plus (Amiga)", 17, {16: ("amiga", AMIGA_THIN_CHAIN[16])}),
    (40, "Topaz Plus (Amiga)", 17, {16: ("amiga", AMIGA_CHAIN[16])}),
    (41, "MicroKnight (Amiga)", 17,
     {16: ("amiga", AMIGA_THIN_CHAIN[16]), 8: ("amiga", AMIGA_THIN_CHAIN[8])}),
    (42, "Topaz (Amiga)", 17, {16: ("amiga", AMIGA_CHAIN[16]), 14: ("amiga", AMIGA_CHAIN[14])}),
    (43, "Prestel", 26, {16: ("vga", chain(GEOMETRIC, HAND, VGA[16])),
                         20: ("terminus", chain(GEOMETRIC, HAND, TERMINUS_20))}),
    (44, "Atari ST", 28, {16: ("vga", chain(HAND, VGA[16], FromEight(HAND), GEOMETRIC)),
                          8: ("vga", VGA_CHAIN[8])}),
]

BUILTIN_FONTS = 45
TABLE_ROWS = 257


# ---------------------------------------------------------------------------------------
# Building the glyph arrays.

class MissingGlyphs(GeneratorError):
    pass


def resolve(key, providers, w, h, used):
    if key is None or key in INVISIBLE:
        return drawn.blank(h)
    if isinstance(key, tuple) and key[0] == "inverse":
        inner = resolve(key[1], providers, w, h, used)
        return None if inner is None else drawn.invert(inner, w)
    found = Chain(providers).lookup(key, w, h)
    if found is None:
        return None
    g, label = found
    used[label] = used.get(label, 0) + 1
    if label.startswith("drawn"):
        used.setdefault("_drawn", []).append(key)
    return g


def build_font(number, cp, size, providers):
    w, h, _ = SIZES[size]
    chars = codepages.chars(cp)
    used = {}
    glyphs, missing = [], []
    for byte, key in enumerate(chars):
        g = resolve(key, providers, w, h, used)
        if g is None:
            missing.append((byte, key))
            g = drawn.blank(h)
        glyphs.append(g)
    return glyphs, used, missing


def glyph_bytes(glyph, w):
    out = bytearray()
    for row in glyph:
        if w <= 8:
            out.append(row << (8 - w))
        else:
            v = row << (16 - w)
            out += bytes([v >> 8, v & 0xFF])
    return bytes(out)


class Array:
    def __init__(self, number, size, family, glyphs, used):
        self.number = number
        self.size = size
        self.family = family
        self.glyphs = glyphs
        self.used = used
        w, h, _ = SIZES[size]
        self.name = f"conio_glyphs_{number:02d}_{w}x{h}"
        self.data = b"".join(glyph_bytes(g, w) for g in glyphs)


def build_all(allow_missing=False):
    arrays = {}   # (font, size) -> Array
    missing = []
    for number, desc, cp, sizes in FONTS:
        if isinstance(sizes, str):
            continue
        for size, (family, providers) in sizes.items():
            glyphs, used, miss = build_font(number, cp, size, providers)
            missing += [(number, size, b, k) for b, k in miss]
            arrays[(number, size)] = Array(number, size, family, glyphs, used)
    if missing and not allow_missing:
        lines = [f"font {n} {SIZES[s][0]}x{SIZES[s][1]} byte 0x{b:02X}: {describe(k)}"
                 for n, s, b, k in missing]
        raise MissingGlyphs("no source has these glyphs; draw them in hand_glyphs.txt:\n  "
                            + "\n  ".join(lines))
    return arrays


def describe(key):
    if isinstance(key, int):
        return f"U+{key:04X} {chr(key)}"
    return repr(key)


def rows_of(number):
    """The arrays a table row points at (font 34 shares font 32's)."""
    for n, desc, cp, sizes in FONTS:
        if n == number:
            if isinstance(sizes, str):
                return rows_of(int(sizes.split()[-1]))
            return number, sizes
    raise KeyError(number)


GENERATED = ["conio_fonts_data.cc", "conio_fonts_glyphs.h", "FONTS-LICENSES.md"]


def generated_files(arrays):
    import emit
    return sorted(set(GENERATED) | {emit.FAMILY_FILES[a.family] for a in arrays.values()})


def check(out_dir, arrays):
    """Compares freshly generated files with the ones in out_dir; returns the differing names."""
    import emit
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        emit.write_all(tmp, FONTS, arrays, SIZES, codepages)
        differing = []
        for name in generated_files(arrays):
            with open(os.path.join(tmp, name), "rb") as f:
                fresh = f.read()
            try:
                with open(os.path.join(out_dir, name), "rb") as f:
                    committed = f.read()
            except FileNotFoundError:
                committed = None
            if fresh != committed:
                differing.append(name)
        return differing


# Exit status of --check when the source packages are not installed (CTest's skip code).
SKIP = 77


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(HERE, "..", "..", "src", "console"),
                        help="directory of the generated sources (default: src/console)")
    parser.add_argument("--png", help="also write one PNG sheet per font into this directory")
    parser.add_argument("--check", action="store_true",
                        help="generate into a temporary directory and compare with --out;"
                             f" exit {SKIP} when a source package is missing")
    parser.add_argument("--verbose", action="store_true", help="print each font's glyph sources")
    parser.add_argument("--allow-missing", action="store_true",
                        help="leave glyphs that no source has blank instead of failing")
    args = parser.parse_args()
    import emit
    drawn.load_hand(os.path.join(HERE, "hand_glyphs.txt"))
    try:
        for path in PACKAGES:
            require(path)
        arrays = build_all(args.allow_missing)
    except GeneratorError as e:
        print(f"gen_fonts: {e}", file=sys.stderr)
        return SKIP if args.check and not isinstance(e, MissingGlyphs) else 1
    if args.check:
        differing = check(args.out, arrays)
        for name in differing:
            print(f"gen_fonts: {name} differs from what the generator writes", file=sys.stderr)
        if not differing:
            print(f"gen_fonts: {len(generated_files(arrays))} generated files match")
        return 1 if differing else 0
    emit.write_all(args.out, FONTS, arrays, SIZES, codepages)
    if args.png:
        os.makedirs(args.png, exist_ok=True)
        sheets.write_all(args.png, FONTS, arrays, SIZES, rows_of)
    if args.verbose:
        for (n, s), a in sorted(arrays.items()):
            print(f"font {n:2d} {a.name}: {a.used}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
