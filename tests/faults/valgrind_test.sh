#!/bin/bash
# The program under valgrind memcheck for good and bad requests: no invalid
# access, no leak, no descriptor left open at exit.
#   valgrind_test.sh PROGRAM
set -u
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/store"
chmod go-w "$work/store"
echo 3 > "$work/store/ipc_13_1"
failures=0
passes=0

# check NAME BODY VAR=VALUE...
check() {
  local name=$1 body=$2; shift 2
  printf '%s' "$body" | env -i PATH=/usr/bin:/bin DEVICE_STORE_DIR="$work/store" "$@" \
    valgrind -q --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --track-fds=yes \
      --log-file="$work/log" "$program" > /dev/null 2>&1
  local status=$?
  # A descriptor the program opened and left open is listed with where it
  # was opened; those it was started with say "inherited".
  local opened
  opened=$(awk '/Open (file descriptor|AF_)/ { getline next_line;
                if (next_line !~ /inherited from parent/) print }' "$work/log")
  if [ "$status" -eq 99 ] || [ -n "$opened" ]; then
    failures=$((failures + 1))
    echo "FAIL: $name"; cat "$work/log"
  else
    passes=$((passes + 1))
  fi
}

form=CONTENT_TYPE=application/x-www-form-urlencoded
mp='--b\r\nContent-Disposition: form-data; name="cmd"\r\n\r\ncgi_SC_ready\r\n--b--\r\n'
check "GET" "" REQUEST_METHOD=GET QUERY_STRING=cmd=cgi_SC_ready
check "other command" "" REQUEST_METHOD=GET QUERY_STRING=cmd=other
check "no environment" ""
check "POST" "cmd=cgi_SC_ready" REQUEST_METHOD=POST $form CONTENT_LENGTH=16
check "multipart" "$(printf '%b' "$mp")" REQUEST_METHOD=POST \
  "CONTENT_TYPE=multipart/form-data; boundary=b" CONTENT_LENGTH=72
check "multipart cut" "--b\r\nContent-Dis" REQUEST_METHOD=POST \
  "CONTENT_TYPE=multipart/form-data; boundary=b" CONTENT_LENGTH=16
check "short body" "cmd" REQUEST_METHOD=POST $form CONTENT_LENGTH=100
check "bad length" "cmd" REQUEST_METHOD=POST $form CONTENT_LENGTH=-1
check "escapes" "" REQUEST_METHOD=GET "QUERY_STRING=cmd=%zz%00%4&cmd=%63gi_SC_ready"
check "long query" "" REQUEST_METHOD=GET "QUERY_STRING=$(printf 'a=1&%.0s' $(seq 5000))cmd=cgi_SC_ready"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
