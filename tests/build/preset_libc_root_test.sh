#!/bin/sh
# The armhf preset configured in a folder of the test's own, then again
# with another CROSS_LIBC_ROOT: the second must fail, saying how to start
# afresh; with --fresh it takes the new root.
#
#   preset_libc_root_test.sh SOURCE BUILD
set -u
src=$1 build=$2
rm -rf "$build"
fail=0
cmake -S "$src" --preset armhf -B "$build" -DCROSS_LIBC_ROOT=/usr/arm-linux-gnueabihf \
  > "$build.1.log" 2>&1 || { echo "FAIL: the first configure"; cat "$build.1.log"; fail=1; }
if cmake -S "$src" --preset armhf -B "$build" -DCROSS_LIBC_ROOT=/opt/other-root > "$build.2.log" 2>&1; then
  echo "FAIL: another root on the existing folder was taken in silence"
  fail=1
fi
# CMake folds its messages: one line of words.
said=$(tr -s ' \n' '  ' < "$build.2.log")
case $said in
  *"CROSS_LIBC_ROOT=/opt/other-root is not the C library root this build folder was made with"*) ;;
  *) echo "FAIL: no word of the root"; cat "$build.2.log"; fail=1 ;;
esac
case $said in
  *"start afresh with cmake --fresh"*) ;;
  *) echo "FAIL: no word of how to start afresh"; fail=1 ;;
esac
cmake -S "$src" --preset armhf -B "$build" --fresh -DCROSS_LIBC_ROOT=/usr/arm-linux-gnueabihf \
  > "$build.3.log" 2>&1 || { echo "FAIL: --fresh"; cat "$build.3.log"; fail=1; }
rm -rf "$build"
[ "$fail" -eq 0 ] && echo "the C library root of a preset: 3 checks passed"
exit "$fail"
