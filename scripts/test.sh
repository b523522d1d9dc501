#!/bin/sh
# Builds the project and runs every test: the host build (with valgrind
# and a short load run), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, a bounded run of each fuzz target, and the
# two 32-bit ARM builds under qemu-arm, whose answers through lighttpd must
# match the host build's byte for byte; then the device release
# (release.sh) booted on whole emulated ARM devices, and the release as a
# firmware engineer takes it (tests/release/), and what it never loses
# however it is run. Run from anywhere;
# builds go under build/. FUZZ_SECONDS sets the length of each fuzz run (20).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
# shellcheck disable=SC2086  # a list of names
need_packages $TEST_PACKAGES
# shellcheck disable=SC2086  # a list of names
need_packages --no-install-recommends $KERNEL_BUILD_PACKAGES
need_npm

jobs=$(nproc)
passed=0
run_suite() {  # run_suite NAME CMAKE-ARGS...
  name=$1; shift
  dir="$top/build/$name"
  echo "== $name"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -rf "$dir/e2e-responses"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure | tee "$dir/ctest.log"
  # tee hides ctest's status; its summary line tells.
  grep -q '^100% tests passed' "$dir/ctest.log"
  count=$(sed -n 's/.* out of \([0-9]*\)$/\1/p' "$dir/ctest.log" | tail -n 1)
  passed=$((passed + count))
}

run_suite host
run_suite sanitize -DSANITIZE=address,undefined
run_suite fuzz -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON \
  -DSANITIZE=address,undefined -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF \
  -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}"
run_suite armel -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake"
run_suite armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake"

echo "== ARM responses against the host build's"
for arm in armel armhf; do
  diff -r "$top/build/host/e2e-responses" "$top/build/$arm/e2e-responses"
done
"$top/scripts/footprint.sh" "$top/build/armel" "$top/build/armhf"

echo "== the device release, on emulated devices"
# Against Debian's old C library, whatever SDK the environment names.
env -u CROSS_SYSROOT -u CROSS_PREFIX -u DEVICE_LIBRARY -u CGI_LIBRARY \
  -u DEVICE_LIBRARY_ARMEL -u DEVICE_LIBRARY_ARMHF -u CGI_LIBRARY_ARMEL \
  -u CGI_LIBRARY_ARMHF -u RELEASE_DIST -u RELEASE_WORK -u SOURCE_DATE_EPOCH \
  "$top/scripts/release.sh"
bash "$top/tests/device/run_devices.sh" "$top/dist" \
  "$(cat "$top/build/release/libc-root")" "$top/build/device" |
  tee "$top/build/device.log"
# Its last line sums the devices' tables.
tail -n 1 "$top/build/device.log" | grep -q '^[0-9]* passed, 0 failed$'
count=$(tail -n 1 "$top/build/device.log" | sed 's/ passed.*//')
passed=$((passed + count))

echo "== the release: the device's library, reproducible, a package to build on"
bash "$top/tests/release/release_test.sh" "$top/build/host" "$top/build/release-test" |
  tee "$top/build/release-test.log"
tail -n 1 "$top/build/release-test.log" | grep -q '^[0-9]* passed, 0 failed$'
count=$(tail -n 1 "$top/build/release-test.log" | sed 's/ passed.*//')
passed=$((passed + count))
echo "== the release never loses what it did not make"
bash "$top/tests/release/release_guard_test.sh" "$top/build/release-guard" |
  tee "$top/build/release-guard.log"
tail -n 1 "$top/build/release-guard.log" | grep -q '^[0-9]* passed, 0 failed$'
count=$(tail -n 1 "$top/build/release-guard.log" | sed 's/ passed.*//')
passed=$((passed + count))
echo "$passed passed, 0 failed"
