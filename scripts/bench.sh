#!/bin/sh
# Builds the host and armhf programs with their yardsticks, the ARM
# programs on musl beside glibc, and the device release, and runs every
# benchmark; prints the figures (bench/RESULTS.md
# keeps those of one run).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
# shellcheck disable=SC2086  # a list of names
need_packages $BENCH_PACKAGES

jobs=$(nproc)
for name in host armhf; do
  case $name in
    host) toolchain= ;;
    armhf) toolchain="-DCMAKE_TOOLCHAIN_FILE=$top/cmake/arm-linux-gnueabihf.cmake" ;;
  esac
  # shellcheck disable=SC2086
  cmake -S "$top" -B "$top/build/$name" -DCMAKE_BUILD_TYPE=Release $toolchain >/dev/null
  cmake --build "$top/build/$name" -j "$jobs" >/dev/null
done
bash "$top/bench/run_benchmarks.sh" "$top/build/host" "$top/build/armhf"
echo "== musl beside glibc, each ABI, under qemu-arm"
# musl of each ABI, as test.sh arm fetches it (a build folder keeps its root).
musl_root=$top/build/musl-root
rm -rf "$musl_root"
RELEASE_WORK=$top/build/musl-root-work "$top/scripts/release.sh" --c-library "$musl_root" \
  arm-linux-musleabi arm-linux-musleabihf > "$top/build/bench-musl.log" 2>&1 ||
  { tail -n 20 "$top/build/bench-musl.log"; exit 1; }
for build in armel:arm-linux-gnueabi: armel-musl:arm-linux-musleabi:$musl_root \
    armhf-musl:arm-linux-musleabihf:$musl_root; do
  name=${build%%:*} rest=${build#*:}
  cmake -S "$top" -B "$top/build/$name" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/${rest%%:*}.cmake" -DCROSS_LIBC_ROOT="${rest#*:}" >/dev/null
  cmake --build "$top/build/$name" -j "$jobs" >/dev/null
done
bash "$top/bench/musl_bench.sh" "$top/build/host" "$musl_root" "${BENCH_PAIRS:-30}"
echo "== Inside the emulated armhf device"
bash "$top/bench/device_bench.sh" "$top/build/armhf" "${BENCH_ROUNDS:-60}"
echo "== The drain of a body, inside the emulated devices, the release of each ABI"
RELEASE_DIST=$top/build/bench-release/dist RELEASE_WORK=$top/build/bench-release/work \
  "$top/scripts/release.sh" > "$top/build/bench-release.log" 2>&1 ||
  { tail -n 20 "$top/build/bench-release.log"; exit 1; }
exec bash "$top/bench/drain_bench.sh" "$top/build/bench-release/dist" \
  "$(cat "$top/build/bench-release/work/libc-root")" "${DRAIN_ROUNDS:-48}"
