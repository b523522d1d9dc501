#!/bin/bash
# Boots the emulated devices of device_test.sh, as many at once as there
# are cores: each board of boards.sh with each of its runs, an ABI of the
# release (dist/) on a C library ("old": the oldest glibc it was built
# against; "host": the build machine's; "musl": the release of the ABI's
# musl triple, on the musl it was built against); prints each run's
# results under its name (BOARD-ABI-LIBC), and their sum.
#
#   run_devices.sh DIST LIBC_ROOT WORK [BOARD | RUN]...
#
# LIBC_ROOT holds usr/<triple>/lib of the old glibc and lib/<triple> of
# musl (release.sh's); the build machine's is /usr/<triple>/lib. The boards' kernels, device
# trees and the BusyBox of each ABI are fetched once into WORK/cache.
# Named boards (virt) or runs (virt-armhf-old) are booted alone.
set -u
here=$(cd "$(dirname "$0")" && pwd)
usage() {
  echo "usage: $0 DIST LIBC_ROOT WORK [BOARD | BOARD-ABI-LIBC]..." >&2
  echo "  DIST       the release's folder (dist/, of scripts/release.sh)" >&2
  echo "  LIBC_ROOT  the old C library's root (build/release/libc-root names it)" >&2
  echo "  WORK       a folder of this run's own; WORK/cache keeps the kernels" >&2
  echo "  then the boards or runs to boot (default: every run of boards.sh)" >&2
  exit 2
}
[ $# -ge 3 ] || usage
if [ ! -d "$1" ] || [ ! -d "$2" ]; then
  echo "no folder $1 or $2" >&2
  usage
fi
dist=$(realpath "$1") old_libc=$(realpath "$2") work=$(mkdir -p "$3" && realpath "$3")
shift 3
. "$here/../../scripts/private_apt.sh"
. "$here/device_lib.sh"
# A block that does not fit is named, and fails; the others run. (Said on
# the descriptor: opening /dev/stderr would empty a log file it is.)
misfits=$(check_boards)
[ -z "$misfits" ] || echo "$misfits" >&2
unfit=$(echo "$misfits" |
  sed -nE "s/.*block 'board ([a-z0-9-]+)'.*/\1/p; s/.* of board ([a-z0-9-]+) .*/\1/p" | sort -u)

# The runs: BOARD ABI LIBC, a line each (LIBC "unfit" for such a block).
runs=$(for board in $(boards); do
  if echo "$unfit" | grep -qx -- "$board"; then
    echo "$board block unfit"
    continue
  fi
  for run in $(board_fact "$board" runs); do
    echo "$board ${run%/*} ${run#*/}"
  done
done)
if [ $# -gt 0 ]; then
  chosen=
  for name in "$@"; do
    found=$(echo "$runs" | awk -v n="$name" '$1 == n || $1 "-" $2 "-" $3 == n')
    if [ -z "$found" ]; then
      echo "no board or run $name; the runs are:" >&2
      echo "$runs" | awk '{ print "  " $1 "-" $2 "-" $3 }' >&2
      exit 2
    fi
    chosen="$chosen$found"$'\n'
  done
  runs=$(echo "$chosen" | awk 'NF && !seen[$0]++')
fi

cache=$work/cache
mkdir -p "$cache"
# Only the boards that run; one whose kernel cannot be had fails its runs,
# and the others boot.
# shellcheck disable=SC2046  # board names are words
fetch_device_cache "$cache" $(echo "$runs" | awk '$2 != "block" && !seen[$1]++ { print $1 }') ||
  exit 1

pids=()
names=()
slots=$(nproc)
# fail_run NAME WHY: a run that cannot boot, one failure.
fail_run() {
  printf 'FAIL: %s: %s\n0 passed, 1 failed\n' "$1" "$2" > "$work/$1.log"
  names+=("$1")
  pids+=("")
}
# boot BOARD ABI LIBC
boot() {
  local board=$1 abi=$2 libc=$3 triple lib name
  name=$board-$abi-$libc
  if [ "$abi" = block ]; then
    fail_run "$board" "its block in boards.sh does not fit (above)"
    return
  fi
  case $abi in
    armel) triple=arm-linux-gnueabi ;;
    armhf) triple=arm-linux-gnueabihf ;;
    *) fail_run "$name" "no ABI $abi"; return ;;
  esac
  case $libc in
    old) lib=$old_libc/usr/$triple/lib ;;
    host) lib=/usr/$triple/lib ;;
    musl) triple=${triple/gnu/musl}; lib=$old_libc/lib/$triple ;;
    *) fail_run "$name" "no C library $libc"; return ;;
  esac
  if [ ! -d "$dist/$triple" ] || [ ! -d "$lib" ]; then
    fail_run "$name" "no $triple release in $dist, or no C library in $lib"
    return
  fi
  if fetch_failed "$board"; then
    fail_run "$name" "board $board has no kernel (above)"
    return
  fi
  # No more emulators at once than cores: a starved emulated Pi keeps its
  # time too poorly for the table's 10 s.
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do sleep 0.5; done
  bash "$here/device_test.sh" "$board" "$abi" "$dist/$triple" "$lib" "$cache" \
    "$work/$name" > "$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}
while read -r board abi libc; do
  boot "$board" "$abi" "$libc"
done <<< "$runs"
. "$here/../support/check.sh"
for i in "${!pids[@]}"; do
  [ -n "${pids[$i]}" ] && wait "${pids[$i]}"
  echo "-- ${names[$i]}"
  cat "$work/${names[$i]}.log"
  add_counts "$work/${names[$i]}.log"
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
