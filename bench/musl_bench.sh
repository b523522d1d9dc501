#!/bin/bash
# The program on musl beside glibc, each ABI: its stripped size, and whole
# requests (process_bench, pairs of the glibc and the musl program under
# qemu-arm, each on its own C library), the ratio musl/glibc.
#
#   bench/musl_bench.sh HOST_BUILD MUSL_ROOT PAIRS
#
# with build/{armel,armhf,armel-musl,armhf-musl} of the checkout built.
set -eu
host=$1 musl_root=$2 pairs=$3
top=$(cd "$(dirname "$0")/.." && pwd)
qemu=$(command -v qemu-arm)
cpu=$(($(nproc) - 1))
store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
chmod 755 "$store"
echo 0 > "$store/ipc_13_1"
for abi in armel:arm926:arm-linux-gnueabi armhf:cortex-a9:arm-linux-gnueabihf; do
  name=${abi%%:*} rest=${abi#*:}
  model=${rest%%:*} triple=${rest#*:}
  glibc=$top/build/$name/cgi/sc_ready.cgi musl=$top/build/$name-musl/cgi/sc_ready.cgi
  sizes=
  for program in "$glibc" "$musl"; do
    "$triple-strip" -o "$store/stripped" "$program"
    sizes="$sizes $(wc -c < "$store/stripped")"
  done
  read -r glibc_size musl_size <<< "$sizes"
  echo "-- $name: stripped $glibc_size bytes on glibc, $musl_size on musl"
  "$host/bench/process_bench" --pairs "$pairs" --warmup 3 --cpu "$cpu" \
    --env REQUEST_METHOD=GET --env QUERY_STRING=cmd=cgi_SC_ready --env PATH=/usr/bin:/bin \
    --env "DEVICE_STORE_DIR=$store" \
    --a "$name-glibc" "$qemu" -L "/usr/$triple" -cpu "$model" "$glibc" \
    --b "$name-musl" "$qemu" -L "$musl_root" -cpu "$model" "$musl"
done
