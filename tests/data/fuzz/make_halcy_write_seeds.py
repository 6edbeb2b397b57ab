#!/usr/bin/env python3
"""Writes the seed corpus of the halcy_write fuzz target into halcy_write/ beside this script.

Seeds: the five ANSI art files that ansilove's package ships (cut at 0x1A; their licences are in
halcy_write_seed_licences.md), img2txt, chafa and toilet output of a picture ansilove draws from
one of them, and the byte strings of the engine's case files. Each seed starts with the three
configuration bytes the target reads (flags, reply size - 1, write size - 1).
Needs the Debian packages ansilove, caca-utils, chafa, toilet and toilet-fonts.
"""
import glob
import os
import re
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'halcy_write')
cases = os.path.join(here, '..', 'console')
examples = '/usr/share/doc/ansilove/examples'


def seed(name, flags, data, reply=255, step=255):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(bytes([flags, reply, step]) + data)


def unescape(s):
    """The string escapes of the case files."""
    o = bytearray()
    i = 0
    while i < len(s):
        c = s[i]
        if c != '\\':
            o += c.encode('latin-1')
            i += 1
            continue
        c = s[i + 1]
        i += 2
        simple = {'e': 0x1b, 'r': 13, 'n': 10, 't': 9, 'b': 8, 'f': 12, 'a': 7, '0': 0}
        if c in simple:
            o.append(simple[c])
        elif c == 'x':
            o.append(int(s[i:i + 2], 16))
            i += 2
        elif c == '{':
            close = s.index('}', i)
            count, ch = s[i:close].split(':', 1)
            o += ch.encode('latin-1') * int(count)
            i = close + 1
        else:
            o += c.encode('latin-1')
    return bytes(o)


def main():
    os.makedirs(out, exist_ok=True)
    for path in sorted(glob.glob(examples + '/*/*.ans')):
        art = open(path, 'rb').read().split(b'\x1a')[0]
        name = os.path.basename(path).replace('!', '').replace('.ans', '')
        seed('art_' + name, 0x03, art)
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, 'picture.png')
        subprocess.run(['ansilove', '-q', '-b', '8', '-o', png, examples + '/nail/n-silove.ans'], check=True)
        run = lambda *a: subprocess.run(a, check=True, capture_output=True).stdout
        seed('img2txt', 0x01, run('img2txt', '-W', '80', '-f', 'ansi', png))
        seed('chafa_256', 0x05, run('chafa', '-f', 'symbols', '-c', '256', '-s', '80x24', png))
        seed('chafa_full', 0x05, run('chafa', '-f', 'symbols', '-c', 'full', '-s', '80x24', png))
        seed('chafa_sixels', 0x01, run('chafa', '-f', 'sixels', '-s', '20x6', png))
    seed('toilet', 0x0B, subprocess.run(['toilet', '-E', 'ansi', '-f', 'mono12', '-F', 'gay', 'BBS'],
                                        check=True, capture_output=True).stdout, step=15)
    for path in sorted(glob.glob(os.path.join(cases, '*.cases'))):
        pushes = [unescape(m.group(1)) for m in re.finditer(r'^\s*PUSH "((?:[^"\\]|\\.)*)"', open(path).read(), re.M)]
        seed('cases_' + os.path.basename(path).split('.')[0], 0x13, b''.join(pushes), reply=63, step=6)


def media_seeds():
    """Sixel images, macros and music strings for halcy_write, and the sixel target's seeds (its
    two configuration bytes, then the image's text after ESC P). Needs libsixel-examples."""
    images = '/usr/share/doc/libsixel-examples/examples/images'
    map8 = open(images + '/map8.six', 'rb').read()
    seed('sixel_map8', 0x01, map8 + b'after', step=31)
    seed('sixel_cut', 0x01, b'\x1b[5;5H' + map8[:120] + b'\x18text\x1bPq#1~~\x1bP0;1q!9~-~\x1b\\', step=7)
    hexed = lambda b: b.hex().upper().encode()
    seed('macros', 0x13, b'\x1bP0;0;0!zHELLO\x1b\\\x1bP1;0;1!z' + hexed(b'AB\x1b[0*z') + b'!3;43;\x1b\\'
         + b'\x1b[1*z\x1bP2;0;1!z1B6341\x1b\\\x1b[2*z\x1bP3;1;0!z\x1b\\\x1b[3*z', reply=63, step=9)
    seed('music', 0x01, b'\x1b[|MBT200L16O3CDEFGAB>C<P8N34N0N84.\x0e\x1b[=2M\x1b[MMBL8C#D-E+.\x0e'
         + b'\x1b[NMBX\x0e\x1b[|BL0T999999999999999999O9C\x0e', step=5)
    sixel_dir = os.path.join(here, 'sixel')
    os.makedirs(sixel_dir, exist_ok=True)

    def sixel_seed(name, flags, text, step=255):
        with open(os.path.join(sixel_dir, name), 'wb') as f:
            f.write(bytes([flags, step]) + text)

    sixel_seed('map8', 0x00, map8[2:-2], step=63)
    sixel_seed('map8_no_scroll_can', 0x0C, map8[2:-2], step=17)
    sixel_seed('hostile_raster', 0x02, b'q"2147483647;100000;4294967295;4294967295#1~~~-~~~')
    sixel_seed('hostile_register', 0x01, b'q#4294967295;2;200;0;0~!99999999999~$-#18446744073709551616~')
    sixel_seed('passes', 0x03, b'9;1q"1;3;40;30#2;2;0;100;0!10~$#3;2;0;0;100!5N-!7@$-~')


if __name__ == '__main__':
    main()
    media_seeds()
