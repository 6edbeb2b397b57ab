#!/usr/bin/env python3
"""Writes the seed corpora of the per-emulation fuzz targets (petscii, atascii, vt52, prestel,
beeb7) beside this script: short streams of each emulation's colour codes, cursor moves,
sequences and text. Each seed starts with the three configuration bytes the targets read
(flags, reply size - 1, write size - 1)."""
import os

here = os.path.dirname(os.path.abspath(__file__))
ESC = b'\x1b'

seeds = {
    'petscii': {
        'colours': (8, b'\x93\x1cRED\x1eGREEN\x1fBLUE\x05WHITE\r\x12REV\x92OFF\x0elower\x8eUPPER'),
        'editing': (0, b'ABCDEF\x9d\x9d\x14\x94X\x11\x11\x1d\x1d\x91\x13\x0d' + bytes(range(0xa0, 0x100))),
    },
    'atascii': {
        'editing': (0, b'ABC\x1e\x1e\xfe\xffX\x9b\x7fT\x9f\x9e\x1c\x1d\x1f\x9dL\x9cM\x7e\x7d'),
        'literal': (0, b'\x1b\x1c\x1b\x1d\x1b\x9b\x1b\x7f\x1b\xfd' + bytes(range(0x20, 0x100))),
    },
    'vt52': {
        'sequences': (0, ESC + b'E' + ESC + b'Y\x25\x30X' + ESC + b'b\x31' + ESC + b'c\x22' + ESC + b'p' +
                      b'rev' + ESC + b'q' + ESC + b'v' + b'w' * 90 + ESC + b'w' + ESC + b'j' + ESC + b'H' +
                      ESC + b'k' + ESC + b'J' + ESC + b'd' + ESC + b'L' + ESC + b'M' + ESC + b'I' + ESC + b'l'),
        'nul': (2, ESC + b'\x00' * 40 + b'Y\x38\x20row25' + ESC + b'X' + ESC + b'Y\x40\x7f'),
    },
    'prestel': {
        'page': (0, b'\x0c' + ESC + b'AHELLO\r\n\x91\x23\x2c' + ESC + b'^' + ESC + b'S\x24' + ESC + b'_' +
                 ESC + b'M' + b'double' + ESC + b'L\x1e' + ESC + b'B' + b'\x0b\x08\x09\x0a' + ESC + b'Z\x97\x7f'),
        'memory': (1, b'\x05' + ESC + b'1' + ESC + b'2' + ESC + b'3\x05' + ESC + b'1' + ESC + b'2' + ESC + b'4' +
                   b'12:4;?????????9?\x05'),
    },
    'beeb7': {
        'page': (0, b'\x17\x01\x00' + b'\x00' * 7 + b'\x1c\x25\x28X#_`\x7f\x91a1A\x9d\x94' + ESC + b'M' +
                 b'\x0c\x1e\x07\x17\x01\x01' + b'\x00' * 7),
    },
}

for target, files in seeds.items():
    d = os.path.join(here, target)
    os.makedirs(d, exist_ok=True)
    for name, (flags, data) in files.items():
        for step in (255, 0):
            with open(os.path.join(d, '%s_%d' % (name, step)), 'wb') as f:
                f.write(bytes([flags, 31, step]) + data)
