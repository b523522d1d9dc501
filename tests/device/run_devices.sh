#!/bin/bash
# Boots the emulated devices of device_test.sh, as many at once as there
# are cores: each board of boards.sh with each of its runs, an ABI of the
# release (dist/) on a C library ("old": the oldest it was built against;
# "host": the build machine's); prints each run's results under its name
# (board-abi-libc), and their sum.
#
#   run_devices.sh DIST LIBC_ROOT WORK
#
# LIBC_ROOT holds usr/<triple>/lib of the old C library (release.sh's);
# the build machine's is /usr/<triple>/lib. The boards' kernels and the
# BusyBox of each ABI are fetched once into WORK/cache.
set -u
dist=$(realpath "$1") old_libc=$(realpath "$2") work=$(mkdir -p "$3" && realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/private_apt.sh"
. "$here/device_lib.sh"
cache=$work/cache
mkdir -p "$cache"

fetch_device_cache "$cache" || exit 1

pids=()
names=()
slots=$(nproc)
# boot BOARD ABI LIBC
boot() {
  local board=$1 abi=$2 libc=$3 triple lib name
  case $abi in
    armel) triple=arm-linux-gnueabi ;;
    armhf) triple=arm-linux-gnueabihf ;;
  esac
  case $libc in
    old) lib=$old_libc/usr/$triple/lib ;;
    host) lib=/usr/$triple/lib ;;
  esac
  name=$board-$abi-$libc
  # No more emulators at once than cores: a starved emulated Pi keeps its
  # time too poorly for the table's 10 s.
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do sleep 0.5; done
  bash "$here/device_test.sh" "$board" "$abi" "$dist/$triple" "$lib" "$cache" \
    "$work/$name" > "$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
}
for board in $(boards); do
  for run in $(board_fact "$board" runs); do
    boot "$board" "${run%/*}" "${run#*/}"
  done
done
. "$here/../support/check.sh"
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  echo "-- ${names[$i]}"
  cat "$work/${names[$i]}.log"
  add_counts "$work/${names[$i]}.log"
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
