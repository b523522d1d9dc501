#!/bin/bash
# Boots the emulated devices of device_test.sh, as many at once as there
# are cores: each ABI of
# the release (dist/) on the virt board, on the oldest C library it was
# built against and on the build machine's, and the armel release on a Pi
# Zero (ARMv6); prints the table's results.
#
#   run_devices.sh DIST LIBC_ROOT WORK
#
# LIBC_ROOT holds usr/<triple>/lib of the old C library (release.sh's);
# the build machine's is /usr/<triple>/lib. Debian's armhf and Pi kernels
# and the BusyBox of each ABI are fetched once into WORK/cache.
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
for abi in armel armhf; do
  for libc in old host; do
    boot virt "$abi" "$libc"
  done
done
# A pre-ARMv7 core: the armel release on the oldest C library.
boot raspi0 armel old
. "$here/../support/check.sh"
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  echo "-- ${names[$i]}"
  cat "$work/${names[$i]}.log"
  add_counts "$work/${names[$i]}.log"
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
