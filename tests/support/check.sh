# shellcheck shell=bash
# Counting for the shell tests: `check WHAT EXPECTED ACTUAL` counts a pass,
# or a failure with both values printed (a value of more than one line as
# a diff, CR shown as \r); the test ends with
# `echo "$passes passed, $failures failed"`.
failures=0
passes=0
check() {
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
    return
  fi
  failures=$((failures + 1))
  case $2$3 in
    *$'\n'*)
      printf 'FAIL: %s\n' "$1"
      diff -u --label expected --label actual \
        <(printf '%s\n' "$2" | sed 's/\r/\\r/g') <(printf '%s\n' "$3" | sed 's/\r/\\r/g')
      ;;
    *) printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3" ;;
  esac
}

# add_counts FILE: adds the "N passed, M failed" that ends FILE, the
# output of a run apart (one emulated device's); a file that does not end
# so is one failure.
add_counts() {
  local counts
  counts=$(tail -n 1 "$1" | sed -nE 's/(^|.*[^0-9])([0-9]+) passed, ([0-9]+) failed$/\2 \3/p')
  [ -n "$counts" ] || counts="0 1"
  passes=$((passes + ${counts% *}))
  failures=$((failures + ${counts#* }))
}
