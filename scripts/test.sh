#!/bin/sh
# Builds the project and runs every test: the host build, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# Run from anywhere; build folders go under build/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages $TEST_PACKAGES

jobs=$(nproc)
run_suite() {  # run_suite NAME CMAKE-ARGS...
  name=$1; shift
  echo "== $name"
  cmake -S "$top" -B "$top/build/$name" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$top/build/$name" -j "$jobs"
  ctest --test-dir "$top/build/$name" -j "$jobs" --output-on-failure
}

run_suite host
run_suite sanitize -DSANITIZE=address,undefined
