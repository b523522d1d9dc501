#!/bin/sh
# Prints, for the program of each build folder given, its stripped size and
# the newest glibc symbol version it requires (a musl build: its loader).
#   scripts/footprint.sh build/armel build/armhf build/armhf-musl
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
  needs=$(newest_glibc "${prefix}readelf" "$program")
  [ -n "$needs" ] || needs=$(LC_ALL=C "${prefix}readelf" -l "$program" |
    sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')
  printf '%-14s %7d bytes stripped, needs %s\n' "$(basename "$build")" "$size" "$needs"
done
