#!/bin/bash
# Boots the emulated devices of device_test.sh, all at once: each ABI of
# the release (dist/) on the oldest C library it was built against and on
# the build machine's, and prints the table's results.
#
#   run_devices.sh DIST LIBC_ROOT WORK
#
# LIBC_ROOT holds usr/<triple>/lib of the old C library (release.sh's);
# the build machine's is /usr/<triple>/lib. Debian's armhf kernel and the
# BusyBox of each ABI are fetched once into WORK/cache.
set -u
dist=$(realpath "$1") old_libc=$(realpath "$2") work=$(mkdir -p "$3" && realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/private_apt.sh"
cache=$work/cache
mkdir -p "$cache"

if [ ! -e "$cache/ready" ]; then
  suite=$(archive_suite)
  private_apt_setup "$cache/apt" "$suite" armhf armel ||
    { echo "FAIL: no $suite archive for armhf"; exit 1; }
  kernel=$(private_apt_cache "$cache/apt" depends linux-image-armmp |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  (cd "$cache" && private_apt "$cache/apt" download "$kernel" \
     busybox-static:armel busybox-static:armhf >/dev/null) ||
    { echo "FAIL: could not fetch $kernel and busybox-static"; exit 1; }
  rm -rf "$cache/kernel"
  dpkg-deb -x "$cache"/linux-image-*_armhf.deb "$cache/kernel"
  mv "$cache"/busybox-static_*_armel.deb "$cache/busybox-static-armel.deb"
  mv "$cache"/busybox-static_*_armhf.deb "$cache/busybox-static-armhf.deb"
  touch "$cache/ready"
fi

pids=()
names=()
for abi in armel armhf; do
  case $abi in
    armel) triple=arm-linux-gnueabi ;;
    armhf) triple=arm-linux-gnueabihf ;;
  esac
  for libc in old host; do
    case $libc in
      old) lib=$old_libc/usr/$triple/lib ;;
      host) lib=/usr/$triple/lib ;;
    esac
    name=$abi-$libc
    bash "$here/device_test.sh" "$abi" "$dist/$triple" "$lib" "$cache" \
      "$work/$name" > "$work/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
done
passed=0
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  echo "-- ${names[$i]}"
  cat "$work/${names[$i]}.log"
  line=$(grep -E '[0-9]+ passed, [0-9]+ failed' "$work/${names[$i]}.log" | tail -n 1)
  p=$(echo "$line" | sed -n 's/.* \([0-9]*\) passed.*/\1/p')
  f=$(echo "$line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-1}))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
