"""The character that each code page shows at each of its 256 byte values.

`chars(cp)` gives, for code-page number cp (the numbering of the console's code-page table),
a list of 256 entries: the Unicode code point whose glyph the font draws at that byte, or None
where the byte has no character and the glyph stays blank.

The published code pages come from Python's codec tables. The pages without a published
mapping (CP866U, HAIK8, ATASCII, PETSCII, Prestel, Atari ST) are defined here; the console's
code-page conversions must use the same assignments, so this module is their reference.

Choices made for every 8-bit PC and ISO page (numbers 0-22):
- 0x00 is blank; 0x01-0x1F show the PC control glyphs, also for the ISO and KOI8 pages whose
  conversions treat those bytes as controls, so that control bytes printed as glyphs look the
  same in every font of that family;
- 0x7F shows the house (U+2302), as on PC hardware;
- 0x7C shows the broken bar when the page's broken-bar flag is set;
- bytes that the page leaves unassigned (the ISO C1 range among them) are blank.
"""

import codecs

REPLACEMENT = 0xFFFD

# The glyphs that PC fonts draw for the bytes 0x01-0x1F.
PC_CONTROLS = [
    0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8,
    0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA,
    0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191,
    0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
]
HOUSE = 0x2302
BROKEN_BAR = 0x00A6


def _codec_high(name, c1_unassigned=False):
    """0x80-0xFF of a Python codec; bytes it cannot decode are unassigned."""
    table = []
    for b in range(0x80, 0x100):
        try:
            cp = ord(bytes([b]).decode(name))
        except UnicodeDecodeError:
            cp = REPLACEMENT
        if c1_unassigned and 0x80 <= cp <= 0x9F:
            cp = REPLACEMENT
        table.append(cp)
    return table


def _patch(table, changes):
    table = list(table)
    for byte, cp in changes.items():
        table[byte - 0x80] = cp
    return table


def _cp866m():
    return _patch(_codec_high("cp866"), {
        0xF2: 0x2265, 0xF3: 0x2264, 0xF4: 0x2320, 0xF5: 0x2321, 0xF6: 0x00F7, 0xF7: 0x2248,
        0xFC: 0x045F, 0xFD: 0x00B2,
    })


def _cp866m2():
    return _patch(_cp866m(), {0xFC: 0x00A9})


def _cp866u():
    # Code page 866 with the Ukrainian letters of the Ukrainian DOS standard at 0xF2-0xF9,
    # followed by the numero and currency signs.
    return _patch(_codec_high("cp866"), {
        0xF2: 0x0490, 0xF3: 0x0491, 0xF4: 0x0404, 0xF5: 0x0454, 0xF6: 0x0406, 0xF7: 0x0456,
        0xF8: 0x0407, 0xF9: 0x0457, 0xFA: 0x00B7, 0xFB: 0x221A, 0xFC: 0x2116, 0xFD: 0x00A4,
    })


def _cp1131():
    # Code page 866 with the Belarusian and Ukrainian letters at 0xF2-0xFD.
    return _patch(_codec_high("cp866"), {
        0xF2: 0x0404, 0xF3: 0x0454, 0xF4: 0x0407, 0xF5: 0x0457, 0xF6: 0x040E, 0xF7: 0x045E,
        0xF8: 0x0406, 0xF9: 0x0456, 0xFA: 0x00B7, 0xFB: 0x00A4, 0xFC: 0x0490, 0xFD: 0x0491,
        0xFE: 0x2219, 0xFF: 0x00A0,
    })


def _cp1251():
    return _codec_high("cp1251")  # 0x98 is undefined in the codec: unassigned


def _armscii8():
    table = [REPLACEMENT] * 32  # 0x80-0x9F hold no characters
    table += [0x00A0, REPLACEMENT, 0x0587, 0x0589, 0x0029, 0x0028, 0x00BB, 0x00AB,
              0x2014, 0x002E, 0x055D, 0x002C, 0x002D, 0x058A, 0x2026, 0x055C,
              0x055B, 0x055E]
    for i in range(38):  # capital and small letter pairs, alternating
        table += [0x0531 + i, 0x0561 + i]
    table += [0x055A, REPLACEMENT]
    return table


def _haik8():
    # An Armenian layout on the plan of code page 866: capitals from 0x80, the small letters
    # split around the PC line-drawing block 0xB0-0xDF, which stays as in code page 437 so
    # that PC-style screens keep their frames.
    cp437 = _codec_high("cp437")
    table = [0x0531 + i for i in range(38)]          # 0x80-0xA5
    table += [0x0561 + i for i in range(10)]         # 0xA6-0xAF
    table += cp437[0x30:0x60]                        # 0xB0-0xDF
    table += [0x0561 + i for i in range(10, 38)]     # 0xE0-0xFB
    table += [0x0587, 0x0589, 0x058A, 0x055D]        # 0xFC-0xFF
    return table


def _pc_page(high, bar):
    table = [None] + PC_CONTROLS + list(range(0x20, 0x7F)) + [HOUSE] + list(high)
    if bar:
        table[0x7C] = BROKEN_BAR
    return [None if cp == REPLACEMENT else cp for cp in table]


# ---------------------------------------------------------------------------------------
# Full-table pages of the home computers.

def _atascii():
    """Atari 8-bit: 0x00-0x7F its graphics and ASCII, 0x80-0xFF the same glyphs inverted.

    The inverse half is expressed as ("inverse", code point); fonts draw the glyph of the code
    point with every pixel flipped.
    """
    low = [
        0x2665, 0x251C, 0x1FB87, 0x2518, 0x2524, 0x2510, 0x2571, 0x2572,
        0x25E2, 0x2597, 0x25E3, 0x259D, 0x2598, 0x1FB82, 0x2582, 0x2596,
        0x2663, 0x250C, 0x2500, 0x253C, 0x25CF, 0x2584, 0x258E, 0x252C,
        0x2534, 0x258C, 0x2514, 0x241B, 0x2191, 0x2193, 0x2190, 0x2192,
    ]
    low += list(range(0x20, 0x60))
    low += [0x2666] + list(range(0x61, 0x7B)) + [0x2660, 0x007C, 0x1F8B0, 0x25C0, 0x25B6]
    return low + [("inverse", cp) for cp in low]


# PETSCII graphics shared by both sets (bytes 0xA0-0xBF).
_PETSCII_A0 = [
    0x00A0, 0x258C, 0x2584, 0x2594, 0x2581, 0x258F, 0x2592, 0x2595,
    0x1FB8F, 0x25E4, 0x1FB87, 0x251C, 0x2597, 0x2514, 0x2510, 0x2582,
    0x250C, 0x2534, 0x252C, 0x2524, 0x258E, 0x258D, 0x1FB88, 0x1FB82,
    0x1FB83, 0x2583, 0x1FB7F, 0x2596, 0x259D, 0x2518, 0x2598, 0x259A,
]

# Bytes 0x60-0x7F of the upper-case set (graphics) and of the lower-case set (capitals).
_PETSCII_U60 = [
    0x2500, 0x2660, 0x1FB72, 0x1FB78, 0x1FB77, 0x1FB76, 0x1FB7A, 0x1FB71,
    0x1FB74, 0x256E, 0x2570, 0x256F, 0x1FB7C, 0x2572, 0x2571, 0x1FB7D,
    0x1FB7E, 0x25CF, 0x1FB7B, 0x2665, 0x1FB70, 0x256D, 0x2573, 0x25CB,
    0x2663, 0x1FB75, 0x2666, 0x253C, 0x1FB8C, 0x2502, 0x03C0, 0x25E5,
]
_PETSCII_L60 = [
    0x2500, *range(0x41, 0x5B),
    0x253C, 0x1FB8C, 0x2502, 0x1FB96, 0x1FB98,
]
_PETSCII_LOWER_A0_CHANGES = {0xA9: 0x1FB99, 0xBA: 0x2713}


def _petscii(lower):
    """Commodore 64: PETSCII bytes as written to the screen; control bytes stay blank."""
    table = [None] * 256
    for b in range(0x20, 0x40):
        table[b] = b
    table[0x40] = 0x40
    if lower:
        for b in range(0x41, 0x5B):
            table[b] = b + 0x20            # 0x41-0x5A: small letters
    else:
        for b in range(0x41, 0x5B):
            table[b] = b
    table[0x5B] = 0x5B
    table[0x5C] = 0x00A3
    table[0x5D] = 0x5D
    table[0x5E] = 0x2191
    table[0x5F] = 0x2190
    sixty = _PETSCII_L60 if lower else _PETSCII_U60
    a0 = list(_PETSCII_A0)
    if lower:
        for byte, cp in _PETSCII_LOWER_A0_CHANGES.items():
            a0[byte - 0xA0] = cp
    for i in range(32):
        table[0x60 + i] = sixty[i]
        table[0xC0 + i] = sixty[i]
        table[0xA0 + i] = a0[i]
        table[0xE0 + i] = a0[i]
    table[0xFF] = sixty[0x1E]  # 0xFF repeats 0x7E (pi, or the checkerboard in lower case)
    return table


def _prestel():
    """Prestel: the UK teletext set at 0x20-0x7F (0x7F the solid block), letters again at
    0xC0-0xDF and the 2x3 contiguous mosaics at 0xA0-0xBF and 0xE0-0xFF; control bytes stay
    blank.

    Mosaics are expressed as ("mosaic", bits): bit 0 top left, 1 top right, 2 middle left,
    3 middle right, 4 bottom left, 5 bottom right.
    """
    table = [None] * 256
    for b in range(0x20, 0x80):
        table[b] = b
    changes = {0x23: 0x00A3, 0x5B: 0x2190, 0x5C: 0x00BD, 0x5D: 0x2192, 0x5E: 0x2191,
               0x5F: 0x0023, 0x60: 0x2015, 0x7B: 0x00BC, 0x7C: 0x2016, 0x7D: 0x00BE,
               0x7E: 0x00F7, 0x7F: 0x2588}
    for b, cp in changes.items():
        table[b] = cp
    for b in range(0xC0, 0xE0):
        table[b] = table[b - 0x80]
    for b in list(range(0xA0, 0xC0)) + list(range(0xE0, 0x100)):
        bits = (b & 0x1F) | ((b & 0x40) >> 1)
        table[b] = ("mosaic", bits)
    return table


def _atari_st():
    """Atari ST: its own symbols at 0x00-0x1F, ASCII, and 0x80-0xFF beginning as code page 437
    with Hebrew letters at 0xC2-0xDC."""
    low = [
        None, 0x21E7, 0x21E9, 0x21E8, 0x21E6, 0x1FBBD, 0x1FBBE, 0x1FBBF,
        0x2713, 0x1F552, 0x1F514, 0x266A, 0x240C, 0x240D, ("atari", 0), ("atari", 1),
        0x1FBF0, 0x1FBF1, 0x1FBF2, 0x1FBF3, 0x1FBF4, 0x1FBF5, 0x1FBF6, 0x1FBF7,
        0x1FBF8, 0x1FBF9, 0x0259, 0x241B, ("face", 0), ("face", 1), ("face", 2), ("face", 3),
    ]
    high = [
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
        0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
        0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
        0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x00DF, 0x0192,
        0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
        0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
        0x00E3, 0x00F5, 0x00D8, 0x00F8, 0x0153, 0x0152, 0x00C0, 0x00C3,
        0x00D5, 0x00A8, 0x00B4, 0x2020, 0x00B6, 0x00A9, 0x00AE, 0x2122,
        0x0133, 0x0132, 0x05D0, 0x05D1, 0x05D2, 0x05D3, 0x05D4, 0x05D5,
        0x05D6, 0x05D7, 0x05D8, 0x05D9, 0x05DB, 0x05DC, 0x05DE, 0x05E0,
        0x05E1, 0x05E2, 0x05E4, 0x05E6, 0x05E7, 0x05E8, 0x05E9, 0x05EA,
        0x05DF, 0x05DA, 0x05DD, 0x05E3, 0x05E5, 0x00A7, 0x2227, 0x221E,
        0x03B1, 0x03B2, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x222E, 0x03D5, 0x2208, 0x2229,
        0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
        0x00B0, 0x2022, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x00B3, 0x00AF,
    ]
    return low + list(range(0x20, 0x7F)) + [0x2206] + high


# Code-page number -> (name, the 256 characters).
def _build():
    iso = lambda n: _codec_high(n, c1_unassigned=True)
    pages = {
        0: ("CP437", _pc_page(_codec_high("cp437"), True)),
        1: ("CP1251", _pc_page(_cp1251(), False)),
        2: ("CP1251B", _pc_page(_cp1251(), True)),
        3: ("KOI8-R", _pc_page(_codec_high("koi8_r"), True)),
        4: ("ISO-8859-2", _pc_page(iso("iso8859_2"), True)),
        5: ("ISO-8859-4", _pc_page(iso("iso8859_4"), False)),
        6: ("CP866M", _pc_page(_cp866m(), True)),
        7: ("ISO-8859-9", _pc_page(iso("iso8859_9"), False)),
        8: ("ISO-8859-8", _pc_page(iso("iso8859_8"), False)),
        9: ("KOI8-U", _pc_page(_codec_high("koi8_u"), True)),
        10: ("ISO-8859-15", _pc_page(iso("iso8859_15"), False)),
        11: ("ISO-8859-5", _pc_page(iso("iso8859_5"), True)),
        12: ("CP850", _pc_page(_codec_high("cp850"), False)),
        13: ("CP850B", _pc_page(_codec_high("cp850"), True)),
        14: ("CP865", _pc_page(_codec_high("cp865"), False)),
        15: ("CP865B", _pc_page(_codec_high("cp865"), True)),
        16: ("ISO-8859-7", _pc_page(iso("iso8859_7"), False)),
        17: ("ISO-8859-1", _pc_page(iso("iso8859_1"), False)),
        18: ("CP866M2", _pc_page(_cp866m2(), True)),
        19: ("CP866U", _pc_page(_cp866u(), True)),
        20: ("CP1131", _pc_page(_cp1131(), False)),
        21: ("ARMSCII-8", _pc_page(_armscii8(), True)),
        22: ("HAIK8", _pc_page(_haik8(), True)),
        23: ("ATASCII", _atascii()),
        24: ("PETSCIIU", _petscii(False)),
        25: ("PETSCIIL", _petscii(True)),
        26: ("PRESTEL", _prestel()),
        28: ("ATARI-ST", _atari_st()),
    }
    return pages


PAGES = _build()


def chars(cp):
    return PAGES[cp][1]


def name(cp):
    return PAGES[cp][0]
