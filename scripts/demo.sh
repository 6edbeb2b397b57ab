#!/usr/bin/env bash
# Shows one of ansilove's example art files through qxhost: socat plays the file over raw TCP on
# 127.0.0.1 and qxhost connects to it, as a desktop host would, and draws the screen in this
# terminal (Ctrl-] quits). Extra arguments go to qxhost; with --png FILE or --text FILE it
# replays without drawing and writes the final screen there instead. qxhost and the library are
# brought up to date first in QX_BUILD_DIR (default build/release), which is configured as the
# release preset when it lacks build.ninja or CMakeCache.txt.
#   [QX_BUILD_DIR=DIR] scripts/demo.sh [ART.ans] [qxhost options]
set -euo pipefail
cd "$(dirname "$0")/.."
art=/usr/share/doc/ansilove/examples/nail/n-silove.ans
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then art=$1; shift; fi
[ -r "$art" ] || { echo "demo.sh: $art not found (apt-get install ansilove socat)" >&2; exit 1; }
build=${QX_BUILD_DIR:-build/release}
# Quiet unless it fails: the drawing starts on a clean terminal.
log=$(mktemp "${TMPDIR:-/tmp}/qxhost-demo-build.XXXXXX")
if ! { { [ -f "$build/build.ninja" ] && [ -f "$build/CMakeCache.txt" ]; } ||
       cmake --preset release -B "$build"; } >"$log" 2>&1 ||
   ! cmake --build "$build" --target qxhost quillexcore >>"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
# An art file with a SAUCE record (its last 128 bytes, "SAUCE00" and the title, author and font)
# has an end-of-file byte (0x1A) before it; art viewers stop there, and so does the demo, which
# would otherwise show the record as text under the picture.
play=$(mktemp "${TMPDIR:-/tmp}/qxhost-demo-art.XXXXXX")
peer=
trap 'rm -f "$play"; [ -z "$peer" ] || kill "$peer" 2>/dev/null || true' EXIT
python3 - "$art" "$play" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
if len(data) >= 128 and data[-128:].startswith(b'SAUCE'):
    end = data.find(b'\x1a')
    data = data[:end] if end >= 0 else data[:-128]
open(sys.argv[2], 'wb').write(data)
EOF
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 600 socat -u OPEN:"$play" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" &
peer=$!
for _ in $(seq 100); do
  grep -q "$(printf ':%04X 00000000:0000 0A' "$port")" /proc/net/tcp && break
  sleep 0.05
done
mode=(--interactive)
for a in "$@"; do case $a in --png|--text|--cells) mode=(--idle-exit 500) ;; esac; done
# The library's diagnostics go to a log file, not over the drawing.
"$build/tools/qxhost/qxhost" --port "$port" --proto 4 "${mode[@]}" "$@" 2>"${TMPDIR:-/tmp}/qxhost-demo.log"
