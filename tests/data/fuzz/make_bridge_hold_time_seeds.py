#!/usr/bin/env python3
"""Writes the seed corpus of the bridge_hold_time fuzz target into bridge_hold_time/ beside this
script, and its dictionary, bridge_hold_time.dict.

The first byte of a seed picks the size (0 80x25, 1 200x60, 2 500x500, 3 1000x1000, 4 12x5,
5 132x50, 6 80x1, 7 1x1). Seeds: a megabyte-long macro replay of each C0 control byte; macros of
each sequence the terminal answers (device status, attributes, the rectangle checksum, setting
and tab-stop reports, palette queries, the extensions' query); macros of text lines ending in CR,
in LF and in both, without and with a large pixel layer in place (a one-pixel picture at
(8191, 8191) makes it 8192 x 8192); hyperlinks on every cell with left and right margins; and
the bridge_feed corpus's hostile streams, at its sizes.

Seeds named found_* are streams the target found, reduced by hand; this script leaves them.
"""
import base64
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'bridge_hold_time')
ESC = b'\x1b'
ST = ESC + b'\\'
BEL = b'\x07'
MACRO_LIMIT = 0xFFFFF
SIZES = {'80x25': 0, '200x60': 1, '500x500': 2, '1000x1000': 3, '12x5': 4, '132x50': 5,
         '80x1': 6, '1x1': 7}


def csi(s):
    return ESC + b'[' + s


def invoke(slot):
    return csi(b'%d*z' % slot)


def macro(slot, body, size=MACRO_LIMIT):
    """A hexadecimal macro repeating body as often as `size` bytes hold."""
    return (ESC + b'P%d;0;1!z!%d;' % (slot, size // len(body)) + body.hex().upper().encode() +
            b';' + ST)


def apc(text):
    return ESC + b'_' + text + ST


def dot_at(x, y):
    """A one-pixel picture drawn at (x, y) of the layer."""
    ppm = b'P6\n1 1\n255\n\xff\x80\x10'
    return apc(b'Quillex:C;DrawPPMBlob;DX=%d;DY=%d;' % (x, y) + base64.b64encode(ppm))


C0_NAMES = ['nul', 'soh', 'stx', 'etx', 'eot', 'enq', 'ack', 'bel', 'bs', 'tab', 'lf', 'vt',
            'ff', 'cr', 'so', 'si', 'dle', 'dc1', 'dc2', 'dc3', 'dc4', 'nak', 'syn', 'etb', 'can',
            'em', 'sub', 'esc', 'fs', 'gs', 'rs', 'us']


def answered(width, height):
    return {
        'dsr5': csi(b'5n'),
        'dsr6': csi(b'6n'),
        'da': csi(b'c'),
        'da2': csi(b'>c'),
        'engine_report': csi(b'=1n'),
        'decrqcra': csi(b'1;1;1;%d;%d*y' % (height, width)),
        'decrqss': ESC + b'P$qm' + ST,
        'tab_report': csi(b'2$w'),
        'osc4_query': ESC + b']4;1;?' + BEL,
        'osc10_query': ESC + b']10;?' + BEL,
        'osc11_query': ESC + b']11;?' + BEL,
        'apc_query_jxl': apc(b'Quillex:Q;JXL'),
    }


def seeds():
    s = {}
    # A megabyte-long replay of each C0 control byte, from the bottom row.
    for b, name in enumerate(C0_NAMES):
        s['c0_%s_80x25' % name] = (SIZES['80x25'], macro(9, bytes([b])) + invoke(9))
    # At the largest size, the bytes whose work can grow with the screen.
    for name in ('nul', 'bel', 'bs', 'tab', 'lf', 'vt', 'ff', 'cr', 'so', 'si', 'can', 'sub',
                 'esc'):
        s['c0_%s_1000x1000' % name] = (SIZES['1000x1000'],
                                       macro(9, bytes([C0_NAMES.index(name)])) + invoke(9))
    for name in ('bs', 'cr', 'lf', 'tab'):
        b = bytes([C0_NAMES.index(name)])
        for size in ('200x60', '500x500', '12x5', '1x1'):
            s['c0_%s_%s' % (name, size)] = (SIZES[size], macro(9, b) + invoke(9) * 4)
    # Macros of each answered sequence, invoked once and four times.
    for size, (w, h) in (('80x25', (80, 25)), ('1000x1000', (1000, 1000))):
        for name, seq in answered(w, h).items():
            if size == '80x25':
                s['answered_%s_%s' % (name, size)] = (SIZES[size], macro(1, seq) + invoke(1))
            else:
                s['answered_%s_%s_four' % (name, size)] = (SIZES[size],
                                                           macro(1, seq) + invoke(1) * 4)
    # Text lines ending in CR, in LF and in both, without and with a large layer in place.
    layer = dot_at(8191, 8191)
    for size, (w, h) in (('80x25', (80, 25)), ('200x60', (200, 60)), ('500x500', (500, 500)),
                         ('1000x1000', (1000, 1000))):
        bottom = csi(b'%d;1H' % h)
        for end_name, end in (('cr', b'\r'), ('lf', b'\n'), ('crlf', b'\r\n')):
            line = b'a line of text' + end
            s['text_%s_%s' % (end_name, size)] = (SIZES[size],
                                                  bottom + macro(2, line) + invoke(2))
    for size, h in (('80x25', 25), ('200x60', 60), ('500x500', 500), ('1000x1000', 1000)):
        bottom = csi(b'%d;1H' % h)
        for end_name, end in (('cr', b'\r'), ('lf', b'\n'), ('crlf', b'\r\n')):
            s['layer_text_%s_%s' % (end_name, size)] = (SIZES[size], layer + bottom +
                                                        macro(2, b'a line of text' + end) +
                                                        invoke(2))
        s['layer_lf_%s' % size] = (SIZES[size], layer + bottom + macro(3, b'\n') + invoke(3))
        s['layer_text_direct_%s' % size] = (SIZES[size], layer + bottom +
                                            b'plain text over the layer\r\n' * 100)
    # Hyperlinks on every cell, with left and right margins, scrolled inside them.
    for size, (w, h), right in (('80x25', (80, 25), 40), ('500x500', (500, 500), 250),
                                ('1000x1000', (1000, 1000), 511)):
        setup = (csi(b'?69h') + csi(b'1;%ds' % right) + ESC + b']8;;http://h.example/' + ST +
                 csi(b'H'))
        fill = macro(4, b'x', w * h) + invoke(4)
        lines = csi(b'%d;1H' % h) + macro(5, b'link\r\n') + invoke(5)
        s['hyperlinks_margins_%s' % size] = (SIZES[size], setup + fill + lines)
        s['hyperlinks_margins_su_%s' % size] = (SIZES[size], setup + fill + macro(6, csi(b'S')) +
                                                invoke(6))
    return s


def bridge_feed_seeds():
    """The bridge_feed corpus: its first byte's bit 0 picks 200 x 60, else 80 x 25."""
    folder = os.path.join(here, 'bridge_feed')
    s = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            data = f.read()
        if data:
            s['bridge_feed_' + name] = (1 if data[0] & 1 else 0, data[1:])
    return s


DICT = [
    b'\x1b[', b'\x1bP', b'\x1b\\', b'\x1b_', b'\x1b]', b'\x1bc', b'\x07', b'\r\n', b'\x1bH',
    b'*z', b'!z', b'0;0;1!z', b'9;0;1!z', b'!1048575;', b'!999;', b'999999999', b'1000;1000',
    b'I', b'b', b'S', b'T', b'Z', b'L', b'M', b'@', b'P', b'X', b'2J', b'*y', b'r', b's',
    b'?6h', b'?69h', b'?7l', b'1;511s', b'5n', b'6n', b'c', b'=1n', b'$q', b'2$w', b'?',
    b'4;1;?', b'10;?', b'11;?', b'8;;http://h.example/', b'8;;', b'\x1bPq', b'"1;1;',
    b'#1;2;100;0;0', b'!99~', b'-',
    b'Quillex:Q;JXL', b'Quillex:C;DrawPPMBlob;', b'DX=8191;', b'DY=8191;', b'ZX=64;', b'ZY=64;',
    b'Quillex:P;Paste;', b'Quillex:P;Copy;', b'Quillex:C;LoadPPMBlob;', b'B=1;',
    base64.b64encode(b'P6\n1 1\n255\n\xff\x80\x10'),
]


def dict_line(token):
    return '"' + ''.join(chr(c) if 0x20 <= c < 0x7f and c not in (0x22, 0x5c)
                         else '\\x%02X' % c for c in token) + '"'


def main():
    os.makedirs(out, exist_ok=True)
    for name, (size, data) in {**seeds(), **bridge_feed_seeds()}.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(bytes([size]) + data)
    with open(os.path.join(here, 'bridge_hold_time.dict'), 'w') as f:
        for token in DICT:
            f.write(dict_line(token) + '\n')


if __name__ == '__main__':
    main()
