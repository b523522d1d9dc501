#!/bin/sh
# Prints, for the program of each build folder given, its stripped size and
# the newest glibc symbol version it requires.
#   scripts/footprint.sh build/armel build/armhf
set -eu
export LC_ALL=C
. "$(dirname "$0")/elf_lib.sh"
for build in "$@"; do
  program="$build/cgi/sc_ready.cgi"
  prefix=$(sed -n 's/^CROSS_PREFIX:STRING=//p' "$build/CMakeCache.txt")
  stripped=$(mktemp)
  "${prefix}strip" -o "$stripped" "$program"
  size=$(wc -c < "$stripped")
  rm -f "$stripped"
  printf '%-14s %7d bytes stripped, needs %s\n' "$(basename "$build")" "$size" \
    "$(newest_glibc "${prefix}readelf" "$program")"
done
