#!/bin/sh
# Builds the project and runs every test, or the parts named:
#   host      the host build (with valgrind, a short load run, the server
#             matrix, the browser and the style checks)
#   sanitize  the same suite under AddressSanitizer and UBSan
#   fuzz      a bounded run of each fuzz target
#   arm       the 32-bit ARM builds under qemu-arm, glibc's and musl's of
#             each ABI, whose answers through lighttpd must match the host
#             build's byte for byte
#   devices   the device release (release.sh, from the example device
#             files of devices/, glibc's and musl's) booted on emulated
#             devices
#   release   the release program: its unit tests, then the release as a
#             firmware engineer takes it, and what it never loses
#
#   test.sh [PART...]     (default: all of them, in this order)
#
# Run from anywhere; builds go under build/. FUZZ_SECONDS sets the length
# of each fuzz run (20).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
all="host sanitize fuzz arm devices release"
for part in "$@"; do
  case " $all " in
    *" $part "*) ;;
    *) echo "test.sh: no part $part (the parts: $all)" >&2; exit 2 ;;
  esac
done
# shellcheck disable=SC2086  # a list of names
[ $# -gt 0 ] || set -- $all
. "$top/scripts/deps.sh"
# shellcheck disable=SC2086  # a list of names
need_packages $TEST_PACKAGES
case " $* " in
  *" devices "*)
    # shellcheck disable=SC2086  # a list of names
    need_packages --no-install-recommends $KERNEL_BUILD_PACKAGES ;;
esac
need_npm

jobs=$(nproc)
passed=0
mkdir -p "$top/build"
# The release's C library is fetched once for every test that releases.
export RELEASE_TEST_CACHE="$top/build/release-cache"
configure() {  # configure NAME CMAKE-ARGS...
  name=$1; shift
  cmake -S "$top" -B "$top/build/$name" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$top/build/$name" -j "$jobs"
}
run_suite() {  # run_suite NAME CMAKE-ARGS...
  name=$1
  dir="$top/build/$name"
  echo "== $name"
  configure "$@"
  rm -rf "$dir/e2e-responses"
  ctest_counted "$dir/ctest.log" --test-dir "$dir"
}
# ctest_counted LOG CTEST-ARGS...: ctest, its output also into LOG, all
# of whose tests must pass.
ctest_counted() {
  log=$1; shift
  ctest -j "$jobs" --output-on-failure "$@" | tee "$log"
  # tee hides ctest's status; its summary line tells.
  grep -q '^100% tests passed' "$log"
  count=$(sed -n 's/.* out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  passed=$((passed + count))
}
# counted LOG COMMAND...: runs COMMAND, its output also into LOG, whose
# last line must be "N passed, 0 failed".
counted() {
  log=$1; shift
  "$@" | tee "$log"
  tail -n 1 "$log" | grep -q '^[0-9]* passed, 0 failed$'
  count=$(tail -n 1 "$log" | sed 's/ passed.*//')
  passed=$((passed + count))
}

for part in "$@"; do
  case $part in
    host) run_suite host ;;
    sanitize) run_suite sanitize -DSANITIZE=address,undefined ;;
    fuzz)
      run_suite fuzz -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON \
        -DSANITIZE=address,undefined -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF \
        -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}" ;;
    arm)
      run_suite armel -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake"
      run_suite armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake"
      # musl of each ABI, fetched and checked as the release's, through
      # the release's cache.
      musl_root=$top/build/musl-root
      rm -rf "$musl_root"
      env -u RELEASE_SUITES -u DEBIAN_ARCHIVE RELEASE_WORK="$top/build/musl-root-work" \
        XDG_CACHE_HOME="$RELEASE_TEST_CACHE" "$top/scripts/release.sh" --c-library "$musl_root" \
        arm-linux-musleabi arm-linux-musleabihf
      run_suite armel-musl -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-musleabi.cmake" \
        -DCROSS_LIBC_ROOT="$musl_root"
      run_suite armhf-musl -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-musleabihf.cmake" \
        -DCROSS_LIBC_ROOT="$musl_root"
      # The tests that drive the program from outside, of each ABI's glibc
      # build, on its musl program: the C++ test programs need a C++ run
      # time, which Debian's cross g++ has for glibc alone.
      for arm in armel:arm926 armhf:cortex-a9; do
        abi=${arm%%:*}
        echo "== $abi-musl: the process and fault tests of the $abi build, on its musl program"
        # Exported: an assignment before a function need not reach its ctest.
        # It does reach them: with a program that answers nothing, one fails.
        CGI_PROGRAM=/bin/false
        export CGI_PROGRAM
        if ctest --test-dir "$top/build/$abi" -R '^ProcessTest[.]HeadGetsTheHeaderBlockAlone$' \
            > "$top/build/$abi-musl/driven-false.log" 2>&1; then
          echo "CGI_PROGRAM does not reach the $abi build's tests" >&2
          exit 1
        fi
        CGI_PROGRAM="$(command -v qemu-arm) -L $musl_root -cpu ${arm#*:} $top/build/$abi-musl/cgi/sc_ready.cgi"
        ctest_counted "$top/build/$abi-musl/driven.log" --test-dir "$top/build/$abi" \
          -R '^(ProcessTest|ProgramFaultsTest|Stalls/BodyDeadlineTest)[.]'
      done
      unset CGI_PROGRAM
      if [ -d "$top/build/host/e2e-responses" ]; then
        echo "== ARM responses against the host build's"
        for arm in armel armhf armel-musl armhf-musl; do
          diff -r "$top/build/host/e2e-responses" "$top/build/$arm/e2e-responses"
        done
      else
        echo "(ARM responses: no host run to compare with; test.sh host arm compares them)"
      fi
      "$top/scripts/footprint.sh" "$top/build/armel" "$top/build/armhf" "$top/build/armel-musl" \
        "$top/build/armhf-musl" ;;
    devices)
      echo "== the device release, on emulated devices"
      # Against Debian's old C library, whatever SDK the environment names.
      env -u CROSS_SYSROOT -u CROSS_PREFIX -u DEVICE_LIBRARY -u CGI_LIBRARY \
        -u DEVICE_LIBRARY_ARMEL -u DEVICE_LIBRARY_ARMHF -u CGI_LIBRARY_ARMEL \
        -u CGI_LIBRARY_ARMHF -u COMPILER_FLAGS -u COMPILER_FLAGS_ARMEL \
        -u COMPILER_FLAGS_ARMHF -u RELEASE_DIST -u RELEASE_WORK -u SOURCE_DATE_EPOCH \
        -u DEVICE_LIBRARY_ARMEL_MUSL -u DEVICE_LIBRARY_ARMHF_MUSL -u CGI_LIBRARY_ARMEL_MUSL \
        -u CGI_LIBRARY_ARMHF_MUSL -u COMPILER_FLAGS_ARMEL_MUSL -u COMPILER_FLAGS_ARMHF_MUSL \
        -u RELEASE_SUITES XDG_CACHE_HOME="$RELEASE_TEST_CACHE" "$top/scripts/release.sh" \
        --device "$top/devices/nas-armel.toml" --device "$top/devices/nas-armhf.toml" \
        --device "$top/devices/router-armel-musl.toml" --device "$top/devices/router-armhf-musl.toml"
      counted "$top/build/device.log" bash "$top/tests/device/run_devices.sh" "$top/dist" \
        "$(cat "$top/build/release/libc-root")" "$top/build/device" ;;
    release)
      counted "$top/build/release-units.log" \
        sh "$top/tests/release/unit_tests.sh" "$top/build/release-units"
      # The packages of the helper module are built on a host install.
      [ -f "$top/build/host/CMakeCache.txt" ] || configure host
      echo "== the release: the device's library, reproducible, a package to build on"
      counted "$top/build/release-test.log" \
        bash "$top/tests/release/release_test.sh" "$top/build/host" "$top/build/release-test"
      echo "== the release never loses what it did not make"
      counted "$top/build/release-guard.log" \
        bash "$top/tests/release/release_guard_test.sh" "$top/build/release-guard" ;;
  esac
done
echo "$passed passed, 0 failed"
