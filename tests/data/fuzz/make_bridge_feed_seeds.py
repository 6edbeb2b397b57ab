#!/usr/bin/env python3
"""Writes the seed corpus of the bridge_feed fuzz target into bridge_feed/ beside this script,
and its dictionary, bridge_feed.dict.

Seeds: the hostile streams whose work outgrew their bytes: macros of one counted sequence (a
repeat group that decodes to about a megabyte) invoked once and four times in one write, the
same sequences sent directly after plain text, sequences over a scroll region at 200 x 60, and
tiny drawings at the far corners of a large pixel layer followed by clears and resets, directly
and replayed. The first byte of each seed picks the screen: bit 0 set for 200 x 60, else 80 x 25.
"""
import base64
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'bridge_feed')
ESC = b'\x1b'
ST = ESC + b'\\'
MACRO_LIMIT = 0xFFFFF


def csi(s):
    return ESC + b'[' + s


def macro(slot, body):
    """A hexadecimal macro repeating body as often as a 256th of the macro limit holds (a
    megabyte of replays takes the sanitized target a minute; the hold tests replay full ones)."""
    count = MACRO_LIMIT // 256 // len(body)
    return (ESC + b'P%d;0;1!z!%d;' % (slot, count) + body.hex().upper().encode() + b';' + ST)


def invoke(slot):
    return csi(b'%d*z' % slot)


def apc(text):
    return ESC + b'_' + text + ST


def dot_at(x, y):
    """A one-pixel picture drawn at (x, y) of the layer."""
    ppm = b'P6\n1 1\n255\n\xff\x80\x10'
    return apc(b'Quillex:C;DrawPPMBlob;DX=%d;DY=%d;' % (x, y) + base64.b64encode(ppm))


# The counted sequences of the hostile review, each one sequence.
COUNTED = {
    'cht': csi(b'999999999I'),
    'rep': b'a' + csi(b'999999999b'),
    'sixel_raster': ESC + b'Pq"1;1;99999;99999' + ST,
    'su': csi(b'999999999S'),
    'ed2': csi(b'2J'),
    'decrqcra': csi(b'1;1;1;25;80*y'),
}
MUSIC = csi(b'|') + b'MBT255L64' + b'CDEFGAB' * 142 + b'\x0e'

LAYER = dot_at(8191, 8191)


def seeds():
    s = {}
    for name, seq in COUNTED.items():
        s['macro_%s_once' % name] = (0, macro(0, seq) + invoke(0))
        s['macro_%s_four' % name] = (0, macro(0, seq) + invoke(0) * 4)
    s['macro_music_once'] = (0, ESC + b'P0;0;1!z' + MUSIC.hex().upper().encode() + ST + invoke(0))
    s['macro_music_four'] = (0, ESC + b'P0;0;1!z' + MUSIC.hex().upper().encode() + ST +
                             invoke(0) * 4)
    plain = b'plain text ' * 330 + b'\r\n'
    for name in ('cht', 'rep', 'su'):
        seq = COUNTED[name]
        s['direct_%s_80x25' % name] = (0, plain + seq * (4096 // len(seq)))
        s['direct_%s_200x60_region' % name] = (1, csi(b'5;55r') + plain +
                                               seq * (4096 // len(seq)))
    s['direct_sixel_fill_200x60'] = (1, COUNTED['sixel_raster'] * 50)
    clears = {'ed2': csi(b'2J'), 'reset': ESC + b'c'}
    for name, clear in clears.items():
        s['layer_%s_direct' % name] = (0, LAYER + (dot_at(3, 3) + clear) * 40)
        s['layer_%s_corners' % name] = (0, LAYER + (dot_at(0, 0) + dot_at(8191, 8191) + clear) * 30)
        body = dot_at(3, 3) + clear
        s['layer_%s_replayed' % name] = (0, LAYER + ESC + b'P1;0;1!z!400;' +
                                         body.hex().upper().encode() + b';' + ST + invoke(1))
    return s


DICT = [
    b'\x1b[', b'\x1bP', b'\x1b\\', b'\x1b_', b'\x1b]', b'\x1bc', b'\x0e', b'\r\n',
    b'*z', b'!z', b'0;0;1!z', b'0;0;0!z', b'!999;', b'999999999', b'I', b'b', b'S', b'T', b'Z',
    b'L', b'M', b'@', b'P', b'X', b'2J', b'*y', b'r', b'?6h', b'?69h', b'?7l', b's', b'\x1bH',
    b'\x1bPq', b'"1;1;', b'#1;2;100;0;0', b'!99~', b'-', b'$',
    b'|', b'MB', b'MF', b'T255', b'L64',
    b'Quillex:C;DrawPPMBlob;', b'DX=8191;', b'DY=8191;', b'Quillex:P;Paste;', b'Quillex:P;Copy;',
    b'ZX=64;', b'ZY=64;', b'B=1;', b'Quillex:C;LoadPPMBlob;',
    base64.b64encode(b'P6\n1 1\n255\n\xff\x80\x10'),
]


def dict_line(token):
    return '"' + ''.join(chr(c) if 0x20 <= c < 0x7f and c not in (0x22, 0x5c)
                         else '\\x%02X' % c for c in token) + '"'


def main():
    os.makedirs(out, exist_ok=True)
    for name, (flags, data) in seeds().items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(bytes([flags]) + data)
    with open(os.path.join(here, 'bridge_feed.dict'), 'w') as f:
        for token in DICT:
            f.write(dict_line(token) + '\n')


if __name__ == '__main__':
    main()
