#!/usr/bin/env bash
# Times the reference tools on a 64 MiB file of fixed pseudo-random bytes (page-cached), for
# comparison with qxbench's BM_crc16/BM_crc32/BM_b64_*/BM_sha1/BM_md5 on 64 MiB in memory.
# Prints MiB/s per tool (best of three runs).
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data64m
python3 -c '
import random, sys
random.seed(20240601)
sys.stdout.buffer.write(random.randbytes(64 << 20))' >"$data"
base64 "$data" >"$data.b64"
cat "$data" "$data.b64" >/dev/null

best_rate() { # label, command...
    local label=$1 best=0
    shift
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" >/dev/null
        t1=$(date +%s.%N)
        best=$(python3 -c "print(max($best, 64 / ($t1 - $t0)))")
    done
    printf '%-28s %8.0f MiB/s\n' "$label" "$best"
}

best_rate "sha1sum" sha1sum "$data"
best_rate "md5sum" md5sum "$data"
best_rate "base64 (encode)" base64 -w0 "$data"
best_rate "base64 -d (decode)" base64 -d "$data.b64"
python3 - "$data" <<'PY'
import sys, time, zlib, binascii
d = open(sys.argv[1], 'rb').read()
for name, fn in (("python3 zlib.crc32", lambda: zlib.crc32(d)),
                 ("python3 binascii.crc_hqx", lambda: binascii.crc_hqx(d, 0))):
    best = min(timeit for timeit in (
        (lambda t0: (fn(), time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(3)))
    print("%-28s %8.0f MiB/s" % (name, 64 / best))
PY
