#!/usr/bin/env python3
"""Generates the console's code-page table data (src/console/vidkit_cp_tables.cc).

    tools/fonts/gen_codepages.py [--out DIR] [--check]

The characters come from codepages.py, the same assignments the fonts are drawn from, so that
a byte converts to the character its glyph shows. What the conversions need beside the glyphs:

- the forward table: the code point of each byte 0x80-0xFF (every byte for the full-table
  pages ATASCII, PETSCIIU, PETSCIIL, PRESTEL and PRESTEL-SEP); a byte without a character reads
  U+FFFD;
- the control-glyph table: the code point shown for 0x00-0x1F (all 256 bytes for ATASCII): the
  PC glyphs for the PC pages, U+FFFD throughout for the ISO and KOI8 pages and the home
  computers' pages, the Atari ST's own symbols;
- the reverse table: every (code point, byte) pair of the forward and control-glyph tables in
  code-point order, one pair per code point. U+FFFD is no character and has no pair. Where two
  bytes show one code point the forward table wins over the control-glyph table, and within a
  table the lowest byte wins. A page with the broken-bar flag also maps U+00A6 to '|' when its
  forward table has no byte for it. ATASCII leaves out the bytes below 0x80 that stand for
  themselves, which its conversion reaches through the ASCII fall-back (the inverse
  half's copies of them included).

Decisions where the sets have no published mapping:
- ATASCII: the forward table reads the glyphs of codepages.py, except where a byte is an
  editing key: 0x1B ESC, 0x7E BS, 0x7F TAB, 0x9B CR, 0xFD BEL, 0xFE DEL; the inverse half
  (0x80-0xFF) reads the code point of its normal glyph. The control-glyph table is the same but
  for 0x1B, which shows U+241B.
- PRESTEL-SEP: Unicode (up to version 15) has no separated mosaics, so the separated page reads
  the same sextant characters as PRESTEL.
- Mosaics are the block sextants U+1FB00-U+1FB3B, with U+0020, U+258C, U+2590 and U+2588 for
  the four patterns that have a block character of their own.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import codepages  # noqa: E402

REPL = 0xFFFD
FILE = "vidkit_cp_tables.cc"

# number -> (name, broken bar, controls, kind); kind: 'ord' ordinary, 'ft' full table,
# 'fb' full table with the ASCII fall-back (ATASCII).
META = [
    ("CP437", 1, "pc"), ("CP1251", 0, "pc"), ("CP1251B", 1, "pc"), ("KOI8-R", 1, "none"),
    ("ISO-8859-2", 1, "none"), ("ISO-8859-4", 0, "none"), ("CP866M", 1, "pc"),
    ("ISO-8859-9", 0, "none"), ("ISO-8859-8", 0, "none"), ("KOI8-U", 1, "none"),
    ("ISO-8859-15", 0, "none"), ("ISO-8859-5", 1, "none"), ("CP850", 0, "pc"),
    ("CP850B", 1, "pc"), ("CP865", 0, "pc"), ("CP865B", 1, "pc"), ("ISO-8859-7", 0, "none"),
    ("ISO-8859-1", 0, "none"), ("CP866M2", 1, "pc"), ("CP866U", 1, "pc"), ("CP1131", 0, "pc"),
    ("ARMSCII-8", 1, "pc"), ("HAIK8", 1, "pc"), ("ATASCII", 0, "own"), ("PETSCIIU", 0, "none"),
    ("PETSCIIL", 0, "none"), ("PRESTEL", 0, "none"), ("PRESTEL-SEP", 0, "none"),
    ("ATARI-ST", 0, "own"),
]
FULL = {23, 24, 25, 26, 27}

# The five operations of each page: to UTF-8, from UTF-8, code point to byte, byte to code
# point, byte to code point with the control glyphs.
_ORD = ("cpstr_to_utf8", "utf8_to_cpstr", "cptable_from_unicode_cpoint", "cpoint_from_cptable",
        "cpoint_from_cptable_ext")
OPS = [_ORD] * 29
OPS[23] = ("ftstr_to_utf8", "utf8_to_cpstr", "fb_cptable_from_unicode_cpoint",
           "ft_cpoint_from_cptable", "ft_cpoint_from_cptable_ext")
OPS[24] = OPS[25] = ("ftstr_to_utf8", "utf8_to_cpstr", "ft_from_unicode_cpoint",
                     "ft_cpoint_from_cptable", "cpoint_from_cptable_ext")
OPS[26] = OPS[27] = ("ftstr_to_utf8", "utf8_to_cpstr", "cptable_from_unicode_cpoint",
                     "ft_cpoint_from_cptable", "cpoint_from_cptable_ext")


def sextant(bits):
    if bits == 0:
        return 0x20
    if bits == 63:
        return 0x2588
    if bits == 21:
        return 0x258C
    if bits == 42:
        return 0x2590
    return 0x1FB00 + bits - 1 - (bits > 21) - (bits > 42)


def code_point(entry):
    """A codepages.py entry as a code point (U+FFFD where it has none)."""
    if entry is None:
        return REPL
    if isinstance(entry, tuple):
        kind, value = entry
        if kind == "mosaic":
            return sextant(value)
        if kind == "inverse":
            return code_point(value)
        return REPL  # the Atari logo and face pieces have no character
    return entry


def page_tables(number):
    name, bar, controls = META[number]
    src = codepages.chars(26 if number == 27 else number)
    if number == 23:
        normal = [code_point(e) for e in src[:128]]
        forward = normal + normal
        for byte, cp in {0x1B: 0x1B, 0x7E: 0x08, 0x7F: 0x09, 0x9B: 0x0D, 0xFD: 0x07,
                         0xFE: 0x7F}.items():
            forward[byte] = cp
        glyphs = list(forward)
        glyphs[0x1B] = 0x241B
        return forward, glyphs
    if number in FULL:
        return [code_point(e) for e in src], [REPL] * 32
    forward = [code_point(e) for e in src[0x80:]]
    if controls == "pc":
        ctl = [0] + codepages.PC_CONTROLS
    elif controls == "none":
        ctl = [REPL] * 32
    else:
        ctl = [code_point(e) for e in src[:32]]
        ctl[0] = REPL
    return forward, ctl


def reverse_pairs(number, forward, ctl):
    bar = META[number][1]
    first = 0 if number in FULL else 0x80
    best = {}
    for table, base in ((forward, first), (ctl, 0)):
        seen = {}
        for i, cp in enumerate(table):
            b = base + i
            if cp == REPL or cp in best or cp in seen:
                continue
            if number == 23 and cp < 0x80 and forward[cp] == cp:
                continue
            seen[cp] = b
        best.update(seen)
    if bar and 0xA6 not in best:
        best[0xA6] = 0x7C
    return sorted(best.items())


def hex_rows(values, per_row, width):
    rows = []
    for i in range(0, len(values), per_row):
        rows.append("    " + " ".join(f"0x{v:0{width}X}," for v in values[i:i + per_row]))
    return "\n".join(rows)


def generate():
    out = ["// Generated by tools/fonts/gen_codepages.py from tools/fonts/codepages.py. Do not edit.",
           "",
           "// The code-page table: for each of the 29 pages its name, flags, forward table,",
           "// control-glyph table and reverse table (see vidkit_cp.h).",
           "",
           '#include "console/vidkit_cp.h"',
           "",
           "namespace {",
           ""]
    entries = []
    for number, (name, bar, controls) in enumerate(META):
        forward, ctl = page_tables(number)
        pairs = reverse_pairs(number, forward, ctl)
        tag = f"cp{number:02d}"
        out.append(f"// {number}: {name}")
        out.append(f"constexpr uint32_t {tag}_forward[{len(forward)}] = {{")
        out.append(hex_rows(forward, 8, 5))
        out.append("};")
        out.append(f"constexpr uint32_t {tag}_controls[{len(ctl)}] = {{")
        out.append(hex_rows(ctl, 8, 5))
        out.append("};")
        out.append(f"constexpr cp_pair {tag}_reverse[{len(pairs)}] = {{")
        for i in range(0, len(pairs), 4):
            out.append("    " + " ".join(f"{{0x{cp:05X}, 0x{b:02X}}},"
                                         for cp, b in pairs[i:i + 4]))
        out.append("};")
        out.append("")
        ops = OPS[number]
        entries.append(f'    {{"{name}", {number}, {ops[0]}, {ops[1]}, {ops[2]}, {ops[3]},\n'
                       f'     {ops[4]}, {tag}_reverse, {len(pairs)}, {tag}_forward, '
                       f'{tag}_controls, {bar}}},')
    out.append("} // namespace")
    out.append("")
    out.append("const codepage_def vidkit_cp[CODEPAGE_COUNT] = {")
    out.extend(entries)
    out.append("};")
    out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(HERE, "..", "..", "src", "console"))
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text = generate()
    path = os.path.join(args.out, FILE)
    if args.check:
        with open(path, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{path} differs from what gen_codepages.py makes", file=sys.stderr)
                return 1
        return 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
