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


if __name__ == '__main__':
    main()
