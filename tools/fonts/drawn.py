"""Glyphs that no source font has, drawn here: block and mosaic graphics computed from their
geometry, and a small table of glyphs drawn by hand.

Every function returns a glyph as a tuple of `h` row ints of `w` bits, bit w-1 being the
left-most pixel. The hand-drawn art is ours and carries the project's licence.
"""

from fractions import Fraction as F


def parse(art):
    """Turns rows of '#' (ink) and '.' (paper) into a glyph; width from the first row."""
    rows = [line.strip() for line in art.strip().splitlines()]
    width = len(rows[0])
    for line in rows:
        if len(line) != width or set(line) - set("#."):
            raise ValueError(f"bad glyph art row {line!r}")
    return width, tuple(int(line.replace("#", "1").replace(".", "0"), 2) for line in rows)


def blank(h):
    return (0,) * h


def invert(glyph, w):
    mask = (1 << w) - 1
    return tuple(r ^ mask for r in glyph)


# ---------------------------------------------------------------------------------------
# Geometric glyphs. Areas are given as fractions of the cell: (x0, y0, x1, y1) from the top
# left corner; a pixel is inked when its centre lies inside one of the areas.

def _areas(w, h, areas):
    rows = []
    for y in range(h):
        cy = F(2 * y + 1, 2 * h)
        value = 0
        for x in range(w):
            cx = F(2 * x + 1, 2 * w)
            if any(x0 <= cx < x1 and y0 <= cy < y1 for x0, y0, x1, y1 in areas):
                value |= 1 << (w - 1 - x)
        rows.append(value)
    return tuple(rows)


def _checker(w, h, area, phase):
    """A checker board of 1-pixel squares (2-pixel squares on cells 12 or more wide) in an area."""
    cell = 2 if w >= 12 else 1
    full = _areas(w, h, [area])
    rows = []
    for y, r in enumerate(full):
        value = 0
        for x in range(w):
            if (x // cell + y // cell + phase) % 2 == 0:
                value |= 1 << (w - 1 - x)
        rows.append(value & r)
    return tuple(rows)


E = F(1, 8)
QUADRANTS = {  # bit 0 upper left, 1 upper right, 2 lower left, 3 lower right
    0x2596: 4, 0x2597: 8, 0x2598: 1, 0x2599: 1 | 4 | 8, 0x259A: 1 | 8, 0x259B: 1 | 2 | 4,
    0x259C: 1 | 2 | 8, 0x259D: 2, 0x259E: 2 | 4, 0x259F: 2 | 4 | 8,
}


def _block_areas(cp):
    if cp == 0x2580:
        return [(0, 0, 1, F(1, 2))]
    if 0x2581 <= cp <= 0x2588:
        n = cp - 0x2580
        return [(0, 1 - n * E, 1, 1)]
    if 0x2589 <= cp <= 0x258F:
        n = 0x2590 - cp
        return [(0, 0, n * E, 1)]
    if cp == 0x2590:
        return [(F(1, 2), 0, 1, 1)]
    if cp == 0x2594:
        return [(0, 0, 1, E)]
    if cp == 0x2595:
        return [(1 - E, 0, 1, 1)]
    if cp in QUADRANTS:
        bits = QUADRANTS[cp]
        h = F(1, 2)
        quads = [(0, 0, h, h), (h, 0, 1, h), (0, h, h, 1), (h, h, 1, 1)]
        return [q for i, q in enumerate(quads) if bits >> i & 1]
    if 0x1FB70 <= cp <= 0x1FB75:  # vertical one eighth block 2-7
        n = cp - 0x1FB70 + 1
        return [(n * E, 0, (n + 1) * E, 1)]
    if 0x1FB76 <= cp <= 0x1FB7B:  # horizontal one eighth block 2-7
        n = cp - 0x1FB76 + 1
        return [(0, n * E, 1, (n + 1) * E)]
    corners = {0x1FB7C: [(0, 0, E, 1), (0, 1 - E, 1, 1)], 0x1FB7D: [(0, 0, E, 1), (0, 0, 1, E)],
               0x1FB7E: [(1 - E, 0, 1, 1), (0, 0, 1, E)], 0x1FB7F: [(1 - E, 0, 1, 1), (0, 1 - E, 1, 1)]}
    if cp in corners:
        return corners[cp]
    if 0x1FB82 <= cp <= 0x1FB86:  # upper 1/4, 3/8, 5/8, 3/4, 7/8
        n = [2, 3, 5, 6, 7][cp - 0x1FB82]
        return [(0, 0, 1, n * E)]
    if 0x1FB87 <= cp <= 0x1FB8B:  # right 1/4, 3/8, 5/8, 3/4, 7/8
        n = [2, 3, 5, 6, 7][cp - 0x1FB87]
        return [(1 - n * E, 0, 1, 1)]
    return None


# Segments of the seven-segment digits: a top, b upper right, c lower right, d bottom,
# e lower left, f upper left, g middle.
SEVEN_SEGMENTS = ["abcdef", "bc", "abdeg", "abcdg", "bcfg", "acdfg", "acdefg", "abc",
                  "abcdefg", "abcdfg"]


def seven_segment(digit, w, h):
    """A digit as on a seven-segment display: vertical strokes two pixels wide, horizontal
    strokes one pixel high in 8-row cells and two in taller ones."""
    t = 1 if h < 12 else 2
    left, right = 1, w - 3                    # first column of each vertical stroke
    top, bottom = (0, h - 2) if h < 12 else (1, h - 3)
    middle = (top + bottom) // 2
    pixels = set()

    def hbar(y):
        for yy in range(y, y + t):
            for x in range(left + 1, right + 1):
                pixels.add((x, yy))

    def vbar(x, y0, y1):
        for y in range(y0, y1 + 1):
            pixels.add((x, y))
            pixels.add((x + 1, y))

    segs = SEVEN_SEGMENTS[digit]
    if "a" in segs:
        hbar(top)
    if "g" in segs:
        hbar(middle)
    if "d" in segs:
        hbar(bottom)
    if "f" in segs:
        vbar(left, top + t, middle - 1)
    if "b" in segs:
        vbar(right, top + t, middle - 1)
    if "e" in segs:
        vbar(left, middle + t, bottom - 1)
    if "c" in segs:
        vbar(right, middle + t, bottom - 1)
    return tuple(sum(1 << (w - 1 - x) for x in range(w) if (x, y) in pixels) for y in range(h))


def geometric(cp, w, h):
    """Block elements, legacy-computing blocks and seven-segment digits, or None for other
    code points."""
    if 0x1FBF0 <= cp <= 0x1FBF9:
        return seven_segment(cp - 0x1FBF0, w, h)
    areas = _block_areas(cp)
    if areas is not None:
        return _areas(w, h, areas)
    half = F(1, 2)
    shades = {0x1FB8C: (0, 0, half, 1), 0x1FB8D: (half, 0, 1, 1),
              0x1FB8E: (0, 0, 1, half), 0x1FB8F: (0, half, 1, 1)}
    if cp in shades:
        return _checker(w, h, shades[cp], 0)
    if cp == 0x1FB95:
        return _checker(w, h, (0, 0, 1, 1), 0)
    if cp == 0x1FB96:
        return _checker(w, h, (0, 0, 1, 1), 1)
    return None


def mosaic(bits, w, h):
    """A teletext 2x3 mosaic: bit 0 top left, 1 top right, 2 middle left, 3 middle right,
    4 bottom left, 5 bottom right. Rows split as evenly as the cell allows, middle band
    smallest first (16 rows: 5, 6, 5; 20 rows: 7, 6, 7)."""
    cuts = [0, round(h / 3), h - round(h / 3), h]
    cols = [0, w // 2, w]
    rows = [0] * h
    for i in range(6):
        if not bits >> i & 1:
            continue
        x0, x1 = cols[i % 2], cols[i % 2 + 1]
        band = ((1 << (x1 - x0)) - 1) << (w - x1)
        for y in range(cuts[i // 2], cuts[i // 2 + 1]):
            rows[y] |= band
    return tuple(rows)


# ---------------------------------------------------------------------------------------
# Hand-drawn glyphs: HAND[height][key] = art. Keys are code points, or the tuples that the
# code-page module uses for glyphs without a code point.

HAND = {16: {}, 14: {}, 8: {}, 20: {}}


def _add(height, key, art):
    width, glyph = parse(art)
    if len(glyph) != height:
        raise ValueError(f"glyph {key!r} drawn {len(glyph)} rows high for the {height}-row table")
    HAND[height][key] = (width, glyph)


def hand(key, w, h):
    entry = HAND.get(h, {}).get(key)
    if entry is None or entry[0] != w:
        return None
    return entry[1]


def _key(text):
    if text.startswith("U+"):
        return int(text[2:], 16)
    name, _, number = text.partition("-")
    if name in ("atari", "face") and number.isdigit():
        return (name, int(number))
    raise ValueError(f"bad glyph key {text!r}")


def load_hand(path):
    """Reads the hand-drawn glyphs: blocks of a header line "KEY HEIGHT" (KEY is U+hex,
    atari-N or face-N) followed by HEIGHT rows of art; '#' comment lines and blank lines
    between blocks are ignored."""
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        i += 1
        if not line or line.startswith("#"):
            continue
        key_text, height_text = line.split()
        height = int(height_text)
        art = "\n".join(lines[i:i + height])
        i += height
        key = _key(key_text)
        if key in HAND[height]:
            raise ValueError(f"{key_text} drawn twice at height {height}")
        try:
            _add(height, key, art)
        except ValueError as e:
            raise ValueError(f"{path}: {key_text} {height}: {e}") from None
