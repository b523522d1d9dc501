# Counting for the shell tests: `check WHAT EXPECTED ACTUAL` counts a pass,
# or a failure with both values printed; the test ends with
# `echo "$passes passed, $failures failed"`.
failures=0
passes=0
check() {
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}

# add_counts FILE: adds the "N passed, M failed" that ends FILE, the
# output of a test run apart; a file that does not end so is one failure.
add_counts() {
  local counts
  counts=$(tail -n 1 "$1" | sed -nE 's/(^|.*[^0-9])([0-9]+) passed, ([0-9]+) failed$/\2 \3/p')
  [ -n "$counts" ] || counts="0 1"
  passes=$((passes + ${counts% *}))
  failures=$((failures + ${counts#* }))
}
