#!/bin/bash
# Whole requests timed inside the emulated armhf device (tests/device/):
# bench/device_timer asks the device's own BusyBox httpd on its loopback,
# A B A B, the program against bench/reference_sc_ready.c (the same bytes,
# the same system line, the same device library), and the steps a request
# is made of.
#
#   bench/device_bench.sh ARMHF_BUILD [ROUNDS]
#
# ARMHF_BUILD is a build folder of cmake/arm-linux-gnueabihf.cmake with the
# benchmarks: the program and the references of one build, one C library.
set -eu
build=$(realpath "$1")
rounds=${2:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/device/device_lib.sh"
dir=$top/build/device-bench
cache=$top/build/device/cache
rm -rf "$dir"
mkdir -p "$dir/extra/var/www/cgi-bin" "$dir/extra/bin" "$dir/extra/etc"
fetch_device_cache "$cache" virt

triple=arm-linux-gnueabihf
cgi=$dir/extra/var/www/cgi-bin
cp "$build/bench/reference_sc_ready" "$cgi/reference.cgi"
cp "$build/bench/reference_no_script" "$cgi/reference_no_script.cgi"
"$triple-gcc" -O2 -o "$cgi/empty_dynamic.cgi" "$top/bench/empty_program.c"
"$triple-gcc" -O2 -static -o "$cgi/empty_static.cgi" "$top/bench/empty_program.c"
"$triple-gcc" -O2 -static -o "$dir/extra/bin/device_timer" "$top/bench/device_timer.c"
# The program as the build made it, with its device library.
mkdir -p "$dir/release/usr/lib" "$dir/release/var/www/cgi-bin"
cp "$build/cgi/sc_ready.cgi" "$dir/release/var/www/cgi-bin/"
cp "$build/standin/device_library/libdevice_standin.so" "$dir/release/usr/lib/"

{
  echo '#!/bin/sh'
  echo 'say() { echo "bench: $*" > /dev/console; }'
  # Address randomisation spreads the emulator's times (its translated
  # code is found again less often): off unless BENCH_ASLR=1.
  [ "${BENCH_ASLR:-0}" = 1 ] || echo 'echo 0 > /proc/sys/kernel/randomize_va_space'
  # shellcheck disable=SC2016  # for the device's shell to expand
  echo 'say "address randomisation (randomize_va_space): $(cat /proc/sys/kernel/randomize_va_space)"'
  for kind in cmd=cgi_SC_ready cmd=reboot none; do
    query=$kind
    [ "$kind" = none ] && query=
    echo "say '-- request $kind'"
    echo "device_timer 80 $rounds 5 'reference=/cgi-bin/reference.cgi?$query'" \
      "'sc_ready.cgi=/cgi-bin/sc_ready.cgi?$query' > /dev/console"
  done
  echo "say '-- what a request is made of (cmd=cgi_SC_ready)'"
  echo "device_timer 80 $rounds 5 empty_static=/cgi-bin/empty_static.cgi" \
    "empty_dynamic=/cgi-bin/empty_dynamic.cgi" \
    "'reference_no_script=/cgi-bin/reference_no_script.cgi?cmd=cgi_SC_ready'" \
    "'reference=/cgi-bin/reference.cgi?cmd=cgi_SC_ready'" \
    "'sc_ready.cgi=/cgi-bin/sc_ready.cgi?cmd=cgi_SC_ready' > /dev/console"
  echo 'say done'
  echo 'poweroff -f'
} > "$dir/extra/etc/rc.local"
chmod 755 "$dir/extra/etc/rc.local" "$cgi"/*.cgi "$dir/extra/bin/device_timer"

# make_root and boot_device keep this boot in $work.
make_root virt armhf "$dir/release" "/usr/$triple/lib" "$cache" "$dir/boot" "$dir/extra"
qemu=
trap '[ -n "$qemu" ] && kill "$qemu" 2>/dev/null' EXIT
boot_device || {
  echo "the device did not come up"
  tail "$dir/boot/console.log"
  exit 1
}
# The device powers off when it is done; 10 minutes at most.
for _ in $(seq 1 600); do
  kill -0 "$qemu" 2>/dev/null || break
  sleep 1
done
qemu=
grep -a -e '^bench:' -e '^timer:' "$dir/boot/console.log" | sed 's/^[a-z]*: //'
grep -aq '^bench: done' "$dir/boot/console.log"
