#!/usr/bin/env bash
# Reference for the connection benchmark (BM_ConnRawReceive256MiB in qxbench, which also times
# socat itself in the same run and prints the ratio): socat receiving 256 MiB over loopback into
# /dev/null, three times, in MiB/s.
set -euo pipefail
command -v socat >/dev/null || { echo "socat is not installed (package socat): skipped"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c 268435456 /dev/urandom >"$dir/data.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
for run in 1 2 3; do
  timeout 120 socat -u "OPEN:$dir/data.bin" "TCP-LISTEN:$port,reuseaddr,bind=127.0.0.1" &
  sender=$!
  for _ in $(seq 100); do
    grep -q "$(printf ':%04X 00000000:0000 0A' "$port")" /proc/net/tcp && break
    sleep 0.05
  done
  start=$(date +%s.%N)
  timeout 120 socat -u "TCP:127.0.0.1:$port" /dev/null
  end=$(date +%s.%N)
  wait "$sender"
  awk -v s="$start" -v e="$end" -v r="$run" -v p="$port" 'BEGIN { printf "socat -u TCP:127.0.0.1:%s /dev/null, run %s: %.1f MiB/s\n", p, r, 256 / (e - s) }'
done
