#!/bin/bash
# The drain of a body the program does not need, on the emulated devices of
# tests/device/: the release of each ABI on the virt board, on the
# release's old C library, its BusyBox httpd asked by bench/device_timer
# on the device's loopback. The program (cmd=reboot: silent, the body
# drained) against a CGI that is `cat > /dev/null`, each with a text/plain
# body of none, 100 kB and 1 MB; A B A B, every other round in the other
# order. For each round and body: the whole request's rate against cat's
# (cat's time over ours), and the drain's alone (each time less the same
# CGI's without a body). Prints their medians and spread.
#
#   bench/drain_bench.sh DIST LIBC_ROOT [ROUNDS]
#
# DIST is a release (scripts/release.sh's dist/), LIBC_ROOT its old C
# library's root (build/release/libc-root names it).
set -eu
dist=$(realpath "$1")
libc_root=$(realpath "$2")
rounds=${3:-48}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/device/device_lib.sh"
dir=$top/build/drain-bench
cache=$top/build/device/cache
rm -rf "$dir"
mkdir -p "$dir"
fetch_device_cache "$cache" virt
# Static, hard float: runs under either ABI's userland on the ARMv7 board.
arm-linux-gnueabihf-gcc -O2 -static -o "$dir/device_timer" "$top/bench/device_timer.c"

# bench_device ABI: boots it, runs the timer, leaves its samples in
# $dir/ABI.samples.
bench_device() {
  local abi=$1 triple extra=$dir/extra-$1 q='/cgi-bin/sc_ready.cgi?cmd=reboot'
  case $abi in
    armel) triple=arm-linux-gnueabi ;;
    armhf) triple=arm-linux-gnueabihf ;;
  esac
  mkdir -p "$extra/var/www/cgi-bin" "$extra/bin" "$extra/etc"
  cp "$dir/device_timer" "$extra/bin/"
  printf '#!/bin/sh\ncat > /dev/null\n' > "$extra/var/www/cgi-bin/cat.cgi"
  {
    echo '#!/bin/sh'
    # Address randomisation spreads the emulator's times.
    echo 'echo 0 > /proc/sys/kernel/randomize_va_space'
    echo "device_timer -r -x 80 $rounds 5 cat_0=/cgi-bin/cat.cgi@0 ours_0=$q@0" \
      "cat_100k=/cgi-bin/cat.cgi@100000 ours_100k=$q@100000" \
      "cat_1m=/cgi-bin/cat.cgi@1000000 ours_1m=$q@1000000 > /dev/console"
    echo 'echo "bench: done" > /dev/console'
    echo 'poweroff -f'
  } > "$extra/etc/rc.local"
  chmod 755 "$extra/etc/rc.local" "$extra/var/www/cgi-bin/cat.cgi" "$extra/bin/device_timer"
  (
    make_root virt "$abi" "$dist/$triple" "$libc_root/usr/$triple/lib" "$cache" \
      "$dir/boot-$abi" "$extra"
    qemu=
    trap 'stop_qemu' EXIT
    boot_device || { echo "the $abi device did not come up: $boot_failure"; exit 1; }
    # It powers off when it is done; 20 minutes at most.
    for _ in $(seq 1 1200); do
      kill -0 "$qemu" 2>/dev/null || break
      sleep 1
    done
    grep -a '^sample:' "$work/console.log" > "$dir/$abi.samples"
    grep -aq '^bench: done' "$work/console.log"
  )
}

bench_device armhf & armhf=$!
bench_device armel
wait "$armhf"

for abi in armhf armel; do
  echo "== $abi, virt, the release on its old C library, BusyBox httpd; $rounds rounds"
  python3 - "$dir/$abi.samples" <<'PY'
import statistics, sys
t = {}
for line in open(sys.argv[1]):
    _, r, label, us = line.split()
    t.setdefault(int(r), {})[label] = float(us)
def spread(values):
    q = statistics.quantiles(values, n=4)
    return (f"median {statistics.median(values):.3f}  quartiles {q[0]:.3f} to {q[2]:.3f}"
            f"  range {min(values):.3f} to {max(values):.3f}")
for size in ("100k", "1m"):
    whole = [s[f"cat_{size}"] / s[f"ours_{size}"] for s in t.values()]
    drain = [(s[f"cat_{size}"] - s["cat_0"]) / (s[f"ours_{size}"] - s["ours_0"])
             for s in t.values()]
    ms = lambda label: statistics.median(s[label] for s in t.values()) / 1000
    print(f"{size:>4}: cat {ms('cat_' + size):.1f} ms, ours {ms('ours_' + size):.1f} ms"
          f" (no body: cat {ms('cat_0'):.1f} ms, ours {ms('ours_0'):.1f} ms)")
    print(f"      whole request, our rate / cat's: {spread(whole)}")
    print(f"      the drain alone, our rate / cat's: {spread(drain)}")
PY
done
