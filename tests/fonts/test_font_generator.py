"""Unit tests of the font generator's readers, code pages and computed glyphs (no packages)."""

import gzip
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fonts"))

import codepages  # noqa: E402
import drawn  # noqa: E402
import psf  # noqa: E402


def write(data, compress=False):
    f = tempfile.NamedTemporaryFile(delete=False, suffix=".psf.gz" if compress else ".psf")
    f.write(gzip.compress(data) if compress else data)
    f.close()
    return f.name


class PsfReader(unittest.TestCase):
    def test_psf1_with_unicode_table(self):
        # 256 glyphs of 4 rows; glyph 1 is 'A' and also U+0391, glyph 2 only a sequence.
        glyphs = bytearray(256 * 4)
        glyphs[4:8] = bytes([0x18, 0x24, 0x7E, 0x42])
        table = bytearray()
        for i in range(256):
            if i == 1:
                table += struct.pack("<HH", 0x41, 0x391)
            if i == 2:
                table += struct.pack("<HHH", 0xFFFE, 0x45, 0x301)
            table += struct.pack("<H", 0xFFFF)
        path = write(b"\x36\x04\x02\x04" + bytes(glyphs) + bytes(table), compress=True)
        font = psf.load(path)
        os.unlink(path)
        self.assertEqual((font.width, font.height), (8, 4))
        self.assertEqual(font.glyph(0x41), (0x18, 0x24, 0x7E, 0x42))
        self.assertEqual(font.glyph(0x391), (0x18, 0x24, 0x7E, 0x42))
        self.assertIsNone(font.glyph(0x45), "a combining sequence is not a single character")
        self.assertTrue(font.is_primary(0x41), "the character listed first is the glyph's own")
        self.assertFalse(font.is_primary(0x391), "characters listed after it only borrow the glyph")
        self.assertFalse(font.is_primary(0x42), "a character the font lacks")

    def test_psf2_twelve_wide_rows_and_utf8_table(self):
        # Two glyphs of 12x2 pixels: rows are two bytes, pixels in the top 12 bits.
        header = struct.pack("<4sIIIIIII", b"\x72\xb5\x4a\x86", 0, 32, 1, 2, 4, 2, 12)
        glyphs = bytes([0x00, 0x00, 0x00, 0x00, 0x80, 0x10, 0xFF, 0xF0])
        table = b"\xff" + "Ж".encode() + b"\xfe" + "e\u0301".encode() + b"\xff"
        path = write(header + glyphs + table)
        font = psf.load(path)
        os.unlink(path)
        self.assertEqual((font.width, font.height), (12, 2))
        self.assertEqual(font.glyph(ord("Ж")), (0x801, 0xFFF))
        self.assertIsNone(font.glyph(ord("e")))

    def test_rejects_other_files(self):
        path = write(b"not a font at all")
        with self.assertRaises(psf.FontFormatError):
            psf.load(path)
        os.unlink(path)


class CodePages(unittest.TestCase):
    def test_every_page_has_256_entries(self):
        for number in list(range(27)) + [28]:
            self.assertEqual(len(codepages.chars(number)), 256, codepages.name(number))

    def test_pc_and_iso_pages(self):
        cp437 = codepages.chars(0)
        self.assertIsNone(cp437[0x00])
        self.assertEqual(cp437[0x01], 0x263A)
        self.assertEqual(cp437[0x7C], 0x00A6, "CP437 has the broken-bar flag")
        self.assertEqual(cp437[0x7F], 0x2302)
        self.assertEqual(cp437[0xB0], 0x2591)
        self.assertEqual(codepages.chars(17)[0x7C], 0x7C, "ISO-8859-1 has no broken-bar flag")
        self.assertIsNone(codepages.chars(17)[0x85], "ISO C1 bytes hold no character")
        self.assertIsNone(codepages.chars(1)[0x98], "CP1251 0x98 is unassigned")
        cp866m, cp866m2 = codepages.chars(6), codepages.chars(18)
        self.assertEqual([cp866m[b] for b in range(0xF2, 0xF8)],
                         [0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248])
        self.assertEqual((cp866m[0xFC], cp866m[0xFD], cp866m2[0xFC]), (0x045F, 0x00B2, 0x00A9))
        self.assertEqual(codepages.chars(19)[0xF2], 0x0490, "CP866U: Ukrainian GHE with upturn")
        self.assertEqual(codepages.chars(20)[0xF6], 0x040E, "CP1131: short U")
        armscii = codepages.chars(21)
        self.assertEqual((armscii[0xB2], armscii[0xB3], armscii[0xFD]), (0x0531, 0x0561, 0x0586))

    def test_home_computer_pages(self):
        atascii = codepages.chars(23)
        self.assertEqual(atascii[:6], [0x2665, 0x251C, 0x1FB87, 0x2518, 0x2524, 0x2510])
        self.assertEqual(atascii[0x80], ("inverse", 0x2665))
        upper, lower = codepages.chars(24), codepages.chars(25)
        self.assertEqual((upper[0x41], lower[0x41], lower[0x61]), (0x41, 0x61, 0x41))
        self.assertEqual((upper[0x5C], upper[0xDE], upper[0xFF]), (0x00A3, 0x03C0, 0x03C0))
        self.assertIsNone(upper[0x0D])
        prestel = codepages.chars(26)
        self.assertEqual((prestel[0x23], prestel[0x5F], prestel[0xC1]), (0x00A3, 0x23, 0x41))
        self.assertEqual(prestel[0xA1], ("mosaic", 1))
        self.assertEqual(prestel[0xFF], ("mosaic", 63))
        st = codepages.chars(28)
        self.assertEqual(st[1:5], [0x21E7, 0x21E9, 0x21E8, 0x21E6])
        self.assertEqual((st[0x9E], st[0xC2], st[0xDC]), (0x00DF, 0x05D0, 0x05E5))


class ComputedGlyphs(unittest.TestCase):
    def test_mosaics_split_rows_five_six_five(self):
        self.assertEqual(drawn.mosaic(0b000001, 8, 16), (0xF0,) * 5 + (0,) * 11)
        self.assertEqual(drawn.mosaic(0b001000, 8, 16), (0,) * 5 + (0x0F,) * 6 + (0,) * 5)
        self.assertEqual(drawn.mosaic(0b100000, 12, 20), (0,) * 13 + (0x03F,) * 7)

    def test_blocks(self):
        self.assertEqual(drawn.geometric(0x2580, 8, 8), (0xFF,) * 4 + (0,) * 4)
        self.assertEqual(drawn.geometric(0x258C, 8, 8), (0xF0,) * 8)
        self.assertEqual(drawn.geometric(0x2597, 8, 8), (0,) * 4 + (0x0F,) * 4)
        self.assertEqual(drawn.geometric(0x1FB87, 8, 8), (0x03,) * 8)
        self.assertIsNone(drawn.geometric(0x41, 8, 8))

    def test_seven_segment_one_and_eight(self):
        self.assertEqual(drawn.seven_segment(1, 8, 8), (0, 0x06, 0x06, 0, 0x06, 0x06, 0, 0))
        self.assertEqual(drawn.seven_segment(8, 8, 8), (0x3C, 0x66, 0x66, 0x3C, 0x66, 0x66, 0x3C, 0))

    def test_hand_glyph_art(self):
        self.assertEqual(drawn.parse("#..\n.#.\n..#"), (3, (4, 2, 1)))
        with self.assertRaises(ValueError):
            drawn.parse("#..\n.#")


if __name__ == "__main__":
    unittest.main()
