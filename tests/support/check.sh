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
