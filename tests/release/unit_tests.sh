#!/bin/sh
# The release program's unit tests, on the working tree: under the
# machine's python3, then under the oldest other Python 3.9 or later it has
# (python3.9 to python3.12 on PATH, else pyenv's), once with Debian's
# python3-tomli where that is installed and once without a TOML reader.
# The last line sums them: "N passed, M failed".
#
#   unit_tests.sh WORK
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
runs=0 passed=0 failed=0
run() {  # run LABEL PYTHON [PYTHONPATH]
  echo "== the release's unit tests: $1"
  PYTHONPATH=${3:-} PYTHONDONTWRITEBYTECODE=1 "$2" -B "$here/unit/run_units.py" \
    > "$work/units.out" 2>&1
  cat "$work/units.out"
  counts=$(tail -n 1 "$work/units.out")
  case $counts in
    *" passed, "*" failed") ;;
    *) counts="0 passed, 1 failed" ;;
  esac
  passed=$((passed + ${counts%% passed*}))
  failed=$((failed + $(echo "$counts" | sed 's/.* passed, \([0-9]*\) failed/\1/')))
  runs=$((runs + 1))
}
run "$(python3 --version 2>&1)" python3

# The oldest other Python 3.9 or later: python3.N on PATH, or pyenv's.
older=
pyenv_root=$(pyenv root 2>/dev/null) || pyenv_root=
for minor in 9 10 11 12; do
  for candidate in "$(command -v "python3.$minor" 2>/dev/null)" "$pyenv_root"/versions/3."$minor".*/bin/python3; do
    [ -x "$candidate" ] || continue
    version=$("$candidate" --version 2>&1)
    # pyenv's shims answer for versions they do not have.
    case $version in "Python 3.$minor."*) ;; *) continue ;; esac
    [ "$version" = "$(python3 --version 2>&1)" ] && continue
    older=$candidate
    break 2
  done
done
if [ -n "$older" ]; then
  run "$("$older" --version 2>&1) ($older), no TOML reader" "$older"
  tomli=$(dpkg-query -L python3-tomli 2>/dev/null | sed -n 's|/tomli/__init__\.py$||p' | head -n 1)
  if [ -n "$tomli" ] && [ "$("$older" -c 'import sys; print(sys.version_info < (3, 11))')" = True ]; then
    # Debian's tomli alone, not the rest of the system's packages.
    mkdir -p "$work/tomli"
    ln -sfn "$tomli/tomli" "$work/tomli/tomli"
    run "$("$older" --version 2>&1) with Debian's tomli" "$older" "$work/tomli"
  fi
else
  echo "(no Python 3.9 or later besides $(python3 --version 2>&1): the units ran once)"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
