#!/usr/bin/env python3
"""Writes the seed corpus of the halcy_same_screen fuzz target into halcy_same_screen/ beside this
script, and its dictionary, halcy_same_screen.dict.

A seed is three header bytes and the stream (see fuzz/halcy_same_screen_fuzz.cc): byte 0 the size
(bits 0-2: 1x1, 2x2, 80x1, 12x5, 12x5 at the top left of 80x25, 80x25, 200x60, 12x5 at the bottom
right of 80x25), the emulation (bits 3-5), a scrollback of 7 rows (bit 6), the bridge comparison
(bit 7); byte 1 the stopping writes' two work bounds (bits 0-2, 3-5) and the bridge's hold bound
(bits 6-7); byte 2 the seed of the piece lengths.

Seeds: the rows of the engine's same-screen test; generated streams of counted sequences over
regions, side margins, origin mode and tab stops, sixel images and macros; and the other engine
corpora (halcy_write, the emulations', sixel, bridge_feed) with this target's header in place of
theirs, cut to MAX_SEED bytes.

Seeds named found_* are streams the target found, reduced by hand; this script leaves them.
"""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'halcy_same_screen')
ESC = b'\x1b'
ST = ESC + b'\\'
MAX_SEED = 8192
GEOMETRY = {(1, 1): 0, (2, 2): 1, (2, 1): 1, (80, 1): 2, (12, 5): 3, 'inside': 4, (80, 25): 5,
            (200, 60): 6, 'inside_br': 7}
EMU = {'ansi': 0, 'petscii': 1, 'atascii': 2, 'prestel': 3, 'beeb7': 4, 'vt52': 5}


def csi(s):
    return ESC + b'[' + s


def invoke(slot):
    return csi(b'%d*z' % slot)


def define_hex(slot, body):
    return ESC + b'P%d;0;1!z' % slot + body.hex().upper().encode() + ST


def define(slot, body):
    return ESC + b'P%d;0;0!z' % slot + body + ST


class header_maker:
    """Cycles the bounds and the piece seed, so that the seeds between them cover each."""

    def __init__(self):
        self.k = 0

    def __call__(self, geometry, emu='ansi', small_sb=False, bridge=False):
        self.k += 1
        b0 = geometry | (EMU[emu] << 3) | (0x40 if small_sb else 0) | (0x80 if bridge else 0)
        b1 = (self.k % 8) | (((self.k * 3 + 4) % 8) << 3) | ((self.k % 4) << 6)
        b2 = (self.k * 37) & 0xFF
        return bytes([b0, b1, b2])


def test_rows():
    """The rows of tests/console/engine_same_screen_test.cc."""
    rows = []
    top = b'top line\r\nworld'
    for n in (b'1', b'7', b'81', b'500', b'1500', b'4300', b'9999'):
        rows += [
            ('rep_bs_%s' % n.decode(), (80, 25), top + b'\b' + csi(n + b'b')),
            ('rep_cr_%s' % n.decode(), (80, 25), top + b'\r' + csi(n + b'b') + b'x'),
            ('rep_lf_%s' % n.decode(), (12, 5), top + b'\n' + csi(n + b'b') + b'y'),
            ('rep_lf_region_%s' % n.decode(), (80, 25),
             csi(b'5;9r') + csi(b'7;3H') + top + b'\n' + csi(n + b'b') + b'y'),
            ('rep_lf_below_region_%s' % n.decode(), (80, 25),
             csi(b'5;9r') + csi(b'12;3H') + b'\n' + csi(n + b'b') + b'y'),
            ('rep_tab_%s' % n.decode(), (200, 60), b'x\t' + csi(n + b'b') + b'z'),
            ('rep_tab_stop_added_%s' % n.decode(), (80, 25),
             csi(b'1;68H') + ESC + b'H' + csi(b'H') + b'x\t' + csi(n + b'b') + b'z'),
            ('rep_tab_margins_%s' % n.decode(), (80, 25),
             csi(b'?69h') + csi(b'5;60s') + csi(b'3;20r') + b'x\t' + csi(n + b'b')),
            ('rep_one_row_%s' % n.decode(), (80, 1), b'a' + csi(n + b'b')),
            ('rep_one_row_delayed_wrap_%s' % n.decode(), (80, 1),
             csi(b'?7h') + csi(b'=5h') + b'a' + csi(n + b'b')),
            ('rep_1x1_%s' % n.decode(), (1, 1), b'a' + csi(n + b'b') + b'b'),
            ('rep_2x1_%s' % n.decode(), (2, 1), b'a' + csi(n + b'b')),
            ('rep_region_one_row_%s' % n.decode(), (80, 25),
             csi(b'4;4r') + csi(b'4;1H') + b'a' + csi(n + b'b')),
            ('rep_inside_%s' % n.decode(), 'inside', b'qq' + csi(n + b'b')),
            ('rep_text_2x2_%s' % n.decode(), (2, 2), b'ab' + csi(n + b'b') + b'c'),
        ]
    rep5 = define_hex(0, csi(b'5b'))
    rows += [
        ('macro_beginning_with_rep', (80, 25), rep5 + b'X' + invoke(0)),
        ('two_such_invocations', (80, 25), rep5 + b'X' + invoke(0) + invoke(0) + b'Y' + invoke(0)),
        ('nested_macro_beginning_with_rep', (80, 25),
         rep5 + define_hex(1, invoke(0) + b'Z' + csi(b'3b')) + b'X' + invoke(1)),
        ('macro_of_repeats_of_line_feeds', (12, 5),
         define_hex(2, csi(b'40b') + b'w\n') + b'a\n' + invoke(2) * 20),
        ('ris_after_direct_colour', (80, 25), csi(b'48;2;1;2;3m') + b'HELLO' + ESC + b'cX'),
        ('ris_after_256_colour_clears', (80, 25),
         csi(b'48;5;113m') + csi(b'2J') * 262 + ESC + b'cA'),
        ('ris_after_underline', (80, 25), csi(b'4;31m') + b'u' + ESC + b'cv'),
        ('macro_of_clears_and_cursor_reports', (80, 25),
         define_hex(3, csi(b'2J') + csi(b'6n')) + b'\x1b[H' + invoke(3) * 2000),
        ('cursor_reports', (80, 25), (b'ab' + csi(b'6n')) * 200),
        ('long_tab_stop_reports', (200, 60), (ESC + b'H' + csi(b'C')) * 199 + csi(b'2$w') * 30),
    ]
    return rows


def generated_rows():
    """Counted sequences over regions, margins, origin mode and tab stops; sixels; macros."""
    setups = {
        'plain': b'',
        'region': csi(b'2;4r'),
        'margins': csi(b'?69h') + csi(b'3;9s') + csi(b'2;4r'),
        'origin': csi(b'?69h') + csi(b'3;9s') + csi(b'2;4r') + csi(b'?6h'),
        'stops': ESC + b'H' + csi(b'3C') + ESC + b'H' + csi(b'5C') + ESC + b'H' + csi(b'1g'),
        'no_stops': csi(b'3g'),
        'no_wrap': csi(b'?7l'),
    }
    fill = b''.join(csi(b'%d;1H' % r) + bytes([0x41 + r]) * 12 for r in range(1, 6))
    counted = {'su': b'S', 'sd': b'T', 'cht': b'I', 'cbt': b'Z', 'il': b'L', 'dl': b'M',
               'ich': b'@', 'dch': b'P', 'ech': b'X', 'cud': b'B', 'cnl': b'E', 'vpr': b'e'}
    rows = []
    for sname, setup in setups.items():
        for cname, final in counted.items():
            for n in (b'2', b'13', b'157'):
                rows.append(('count_%s_%s_%s' % (cname, sname, n.decode()), (12, 5),
                             setup + fill + csi(b'3;4H') + csi(n + final) + b'*'))
        for n in (b'11', b'61', b'157', b'1003'):
            rows.append(('count_rep_%s_%s' % (sname, n.decode()), (12, 5),
                         setup + fill + csi(b'3;4H') + b'x' + csi(n + b'b') + b'*'))
            rows.append(('count_rep_lf_%s_%s' % (sname, n.decode()), (12, 5),
                         setup + fill + csi(b'3;4H') + b'\n' + csi(n + b'b') + b'*'))
    sixel = ESC + b'Pq"1;1;24;24#1;2;100;0;0#1!24~-!24~-!24~-!24~' + ST
    for size in ((12, 5), (80, 25), (200, 60)):
        w, h = size
        rows.append(('sixel_then_scroll_%dx%d' % size, size,
                     csi(b'2;1H') + sixel + b'line\r\n' * (h + 3)))
        rows.append(('sixel_then_su_%dx%d' % size, size, csi(b'2;1H') + sixel + csi(b'7S')))
        rows.append(('sixel_in_region_%dx%d' % size, size,
                     csi(b'2;%dr' % (h - 1)) + csi(b'2;1H') + sixel + b'\n' * (h + 2)))
        rows.append(('sixel_then_rep_lf_%dx%d' % size, size,
                     csi(b'2;1H') + sixel + b'\n' + csi(b'%db' % (h + 9))))
    rows.append(('sixel_no_scroll', (80, 25), csi(b'?80h') + sixel + b'x' + sixel))
    body = csi(b'3S') + b'ab' + csi(b'7b') + b'\t' + csi(b'4I') + b'\r\n'
    rows.append(('macro_counted_in_region', (12, 5),
                 csi(b'2;4r') + define_hex(5, body) + invoke(5) * 9))
    rows.append(('macro_counted_in_margins', (80, 25),
                 csi(b'?69h') + csi(b'10;30s') + csi(b'3;9r') + define(6, body) + invoke(6) * 9))
    rows.append(('macro_repeat_group', (80, 25),
                 ESC + b'P7;0;1!z!40;' + (b'line\r\n').hex().upper().encode() + b';' + ST +
                 invoke(7) * 3))
    rows.append(('macro_cut_sequence', (80, 25),
                 define_hex(8, b'ab\r\n' * 20 + b'\x1b[') + invoke(8) + b'7;3HZ'))
    rows.append(('macros_invoking_macros', (12, 5),
                 define_hex(1, b'x\n') + define_hex(2, invoke(1) * 3 + b'y') +
                 define_hex(3, invoke(2) * 3 + csi(b'2S')) + invoke(3) * 4))
    rows.append(('origin_reports', (80, 25),
                 csi(b'5;20r') + csi(b'?6h') + csi(b'3;4H') + csi(b'6n') + csi(b'?6n')))
    rows.append(('palette_query_after_set', (80, 25),
                 ESC + b']4;1;rgb:12/34/56\x07' + ESC + b']4;1;?\x07' + ESC + b']10;?\x07'))
    return rows


def header_of_halcy_write(flags):
    """Their bits 3-4 the geometry (80x24, 80x25, 40x10 at (5,3), 12x4 at (70,22)), bits 5-7
    the emulation."""
    geometry = [GEOMETRY[(80, 25)], GEOMETRY[(80, 25)], GEOMETRY['inside'],
                GEOMETRY['inside_br']][(flags >> 3) & 3]
    emu = (flags >> 5) if (flags >> 5) < 6 else 0
    return geometry, emu


def corpus_rows():
    rows = []
    names = {'halcy_write': None, 'petscii': 1, 'atascii': 2, 'prestel': 3, 'beeb7': 4,
             'vt52': 5}
    for folder, emu in names.items():
        path = os.path.join(here, folder)
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), 'rb') as f:
                data = f.read()
            if len(data) < 4:
                continue
            if emu is None:
                geometry, e = header_of_halcy_write(data[0])
            else:
                geometry, e = [GEOMETRY[(80, 25)], GEOMETRY[(80, 25)], GEOMETRY['inside'],
                               GEOMETRY['inside_br']][(data[0] >> 1) & 3], emu
            rows.append(('%s_%s' % (folder, name), geometry, e, data[3:]))
    path = os.path.join(here, 'sixel')
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), 'rb') as f:
            data = f.read()
        if len(data) >= 2:
            end = b'\x18' if data[0] & 8 else ST
            rows.append(('sixel_' + name, GEOMETRY[(80, 25)], 0, ESC + b'P' + data[2:] + end))
    path = os.path.join(here, 'bridge_feed')
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), 'rb') as f:
            data = f.read()
        if data:
            rows.append(('bridge_feed_' + name,
                         GEOMETRY[(200, 60)] if data[0] & 1 else GEOMETRY[(80, 25)], 0,
                         data[1:]))
    return rows


def main():
    os.makedirs(out, exist_ok=True)
    header = header_maker()
    emus = list(EMU)
    seeds = {}
    for i, (name, size, data) in enumerate(test_rows() + generated_rows()):
        geometry = GEOMETRY[size]
        seeds['row_' + name] = header(geometry, small_sb=i % 3 == 0, bridge=True) + data
    # Generated streams in the other emulations too: their cursor and scroll rules differ.
    for i, (name, size, data) in enumerate(generated_rows()[::7]):
        seeds['emu_%s_%s' % (emus[1 + i % 5], name)] = header(GEOMETRY[size], emus[1 + i % 5]) + data
    for name, geometry, emu, data in corpus_rows():
        seeds[name] = header(geometry, emus[emu], bridge=emu == 0) + data[:MAX_SEED]
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    with open(os.path.join(here, 'halcy_same_screen.dict'), 'w') as f:
        for token in DICT:
            f.write(dict_line(token) + '\n')


DICT = [
    b'\x1b[', b'\x1bP', b'\x1b\\', b'\x1b]', b'\x1b_', b'\x1bc', b'\x1bH', b'\x1b7', b'\x1b8',
    b'\x1bD', b'\x1bE', b'\x1bM', b'\r\n', b'\x07',
    b'*z', b'!z', b'0;0;1!z', b'0;0;0!z', b'!40;', b';',
    b'b', b'S', b'T', b'I', b'Z', b'L', b'M', b'@', b'P', b'X', b'B', b'E', b'e', b'H', b'f',
    b'r', b's', b'g', b'3g', b'2J', b'K', b'm',
    b'?6h', b'?6l', b'?69h', b'?69l', b'?7h', b'?7l', b'=5h', b'?80h', b'?80l', b'3;9s', b'2;4r',
    b'6n', b'?6n', b'5n', b'c', b'>c', b'=1n', b'2$w', b'*y', b'$qm', b'$qr', b'$qs',
    b'4;1;?', b'10;?', b'11;?', b'4;1;rgb:12/34/56', b'104',
    b'q', b'"1;1;24;24', b'#1;2;100;0;0', b'#1', b'!24~', b'-', b'$',
    b'38;5;', b'48;2;1;2;3', b'4;31',
    b'|', b'MB', b'T255', b'L64',
    b'1003', b'157', b'4300',
]


def dict_line(token):
    return '"' + ''.join(chr(c) if 0x20 <= c < 0x7f and c not in (0x22, 0x5c)
                         else '\\x%02X' % c for c in token) + '"'


if __name__ == '__main__':
    main()
