#!/bin/sh
# Records what lrzsz's sz sends to rz over socat on loopback, for the replay tests and the fuzz
# seeds. Run from this directory; it needs lrzsz and socat. The source files are kept beside the
# captures (a.bin random, c.bin control-heavy, t.txt CRLF text, big.bin random).
set -e
here=$(pwd)
capture() {  # name, sz options and files
    name=$1; shift
    work=$(mktemp -d)
    cp a.bin c.bin t.txt big.bin "$work/"
    mkdir "$work/rx"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    (cd "$work" && timeout 30 socat -R "$here/$name" TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr EXEC:"sz -b -q $*" 2>/dev/null) &
    sleep 0.3
    (cd "$work/rx" && timeout 30 socat TCP:127.0.0.1:$port EXEC:"rz -b -q" 2>/dev/null)
    wait
    for f in "$work"/rx/*; do cmp "$f" "$(basename "$f")"; done
    rm -rf "$work"
}
capture sz_plain.cap a.bin t.txt
capture sz_escape.cap -e c.bin t.txt
capture sz_crc16.cap -o a.bin
capture sz_8k.cap -8 big.bin
capture sz_512.cap -L 512 a.bin
