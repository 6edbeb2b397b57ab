#!/usr/bin/env bash
# Checks that the library's layers point down only: no area's objects leave a symbol undefined
# that a higher area, or another area of the same layer, defines.
#
# usage: check_layers.sh LAYER... -- OBJECT...
#   LAYER   one layer, lowest first: its areas separated by commas (e.g. "quillex,morv3")
#   OBJECT  the core's object files; an object's area is its directory below "qxcore_obj.dir/"
#           (so bridge/stubs is an area of its own, apart from bridge)
# Only strong definitions count: inline functions and template instances, defined weakly in every
# object that uses them, belong to nobody.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

declare -A rank
level=0
areas=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  IFS=, read -ra names <<<"$1"
  for a in "${names[@]}"; do
    rank[$a]=$level
    areas+=("$a")
  done
  level=$((level + 1))
  shift
done
[ $# -gt 0 ] && shift

declare -A objs
for o in "$@"; do
  rel=${o#*qxcore_obj.dir/}
  rel=${rel#./}
  a=$(dirname "$rel")
  if [ -z "${rank[$a]+x}" ]; then
    echo "check_layers: $o belongs to no listed area ($a)" >&2
    exit 2
  fi
  objs[$a]+="$o"$'\n'
done

key() { echo "${1//\//_}"; }
for a in "${areas[@]}"; do
  if [ -z "${objs[$a]+x}" ]; then
    echo "check_layers: no objects for area $a" >&2
    exit 2
  fi
  mapfile -t list <<<"${objs[$a]%$'\n'}"
  nm --defined-only "${list[@]}" | awk '$2 ~ /^[TDBRGSu]$/ {print $3}' | sort -u >"$tmp/def.$(key "$a")"
  nm --undefined-only "${list[@]}" | awk 'NF >= 2 {print $2}' | sort -u >"$tmp/undef.$(key "$a")"
done

bad=0
for a in "${areas[@]}"; do
  for b in "${areas[@]}"; do
    [ "$a" = "$b" ] && continue
    [ "${rank[$b]}" -lt "${rank[$a]}" ] && continue
    comm -12 "$tmp/undef.$(key "$a")" "$tmp/def.$(key "$b")" >"$tmp/hit" || true
    if [ -s "$tmp/hit" ]; then
      bad=1
      echo "layer fault: $a (layer ${rank[$a]}) uses names that $b (layer ${rank[$b]}) defines:"
      c++filt <"$tmp/hit" | sed 's/^/  /'
    fi
  done
done
[ $bad -eq 0 ] || exit 1
echo "check_layers: $# objects, ${#areas[@]} areas in $level layers; every use points down"
