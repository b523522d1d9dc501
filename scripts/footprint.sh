#!/bin/sh
# Prints, for the program of each build folder given, its stripped size and
# the newest glibc symbol version it requires.
#   scripts/footprint.sh build/armel build/armhf
set -eu
for build in "$@"; do
  program="$build/cgi/sc_ready.cgi"
  prefix=$(sed -n 's/^CROSS_PREFIX:STRING=//p' "$build/CMakeCache.txt")
  stripped=$(mktemp)
  "${prefix}strip" -o "$stripped" "$program"
  size=$(wc -c < "$stripped")
  rm -f "$stripped"
  glibc=$("${prefix}readelf" -V -W "$program" | grep -o 'GLIBC_[0-9.]*' |
    sort -t. -k1,1 -k2,2n -k3,3n -u | tail -n 1)
  printf '%-14s %7d bytes stripped, needs %s\n' "$(basename "$build")" "$size" "$glibc"
done
