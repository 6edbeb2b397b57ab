#!/usr/bin/env bash
# Compares the dynamic symbols that the library defines with the lists under src/exports/.
# Prints what is exported but not listed, and what is listed but missing.
set -euo pipefail
lib=$1 dir=$2
want=$(mktemp) have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
cat "$dir"/*.txt 2>/dev/null | sed 's/#.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u >"$want" || true
nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u >"$have"
extra=$(comm -13 "$want" "$have")
missing=$(comm -23 "$want" "$have")
[ -z "$extra" ] || { echo "exported but not listed:"; echo "$extra"; }
[ -z "$missing" ] || { echo "listed but not exported:"; echo "$missing"; }
[ -z "$extra$missing" ]
