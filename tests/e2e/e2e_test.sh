#!/bin/bash
# Serves the program from a real lighttpd on 127.0.0.1 and asks it with curl,
# as the device's web page does.
#
#   e2e_test.sh PROGRAM [EMULATOR ARGS...]
#
# With an emulator (qemu-arm for an ARM build), lighttpd runs a small
# wrapper that starts PROGRAM under it. With E2E_RESPONSES set to a folder,
# the responses are kept there, for comparison with another build's.
set -u
program=$1
shift
. "$(dirname "$0")/server_lib.sh"
serve_program "$program" "$@"

. "$(dirname "$0")/../support/check.sh"

# ask NAME CURL-ARGS...: leaves status, headers and body in $work/NAME.*
ask() {
  local name=$1; shift
  curl -s -o "$work/$name.body" -D "$work/$name.head" -w '%{http_code}' \
    "$@" > "$work/$name.status"
  if [ -n "${E2E_RESPONSES:-}" ]; then
    mkdir -p "$E2E_RESPONSES"
    # All but the headers that change from one response to the next.
    { cat "$work/$name.status"; echo
      grep -viE '^(date|server):' "$work/$name.head"
      cat "$work/$name.body"; } > "$E2E_RESPONSES/$name"
  fi
}

start_server
echo 7 > "$work/store/ipc_13_1"

ask get "$base?cmd=cgi_SC_ready"
check "GET status" 200 "$(cat "$work/get.status")"
check "GET body" "$(body_for 7)" "$(cat "$work/get.body")"
check "GET body length" 71 "$(wc -c < "$work/get.body")"
# The program's three header lines, in the order it writes them.
check "GET headers" "Pragma: no-cache|Cache-Control: no-cache|Content-type: text/xml" \
  "$(tr -d '\r' < "$work/get.head" | grep -iE '^(pragma|cache-control|content-type):' | paste -sd '|')"

ask post "$base" --data 'cmd=cgi_SC_ready'
check "POST urlencoded status" 200 "$(cat "$work/post.status")"
check "POST urlencoded body" "$(body_for 7)" "$(cat "$work/post.body")"

ask multipart "$base" -F 'cmd=cgi_SC_ready' -F 'file=@/dev/null;filename=x.bin'
check "POST multipart status" 200 "$(cat "$work/multipart.status")"
check "POST multipart body" "$(body_for 7)" "$(cat "$work/multipart.body")"

for state in -1 2147483647 -2147483648 0; do
  echo "$state" > "$work/store/ipc_13_1"
  ask "state$state" "$base?cmd=cgi_SC_ready"
  check "state $state" "$(body_for "$state")" "$(cat "$work/state$state.body")"
done
rm "$work/store/ipc_13_1"
ask nostate "$base?cmd=cgi_SC_ready"
check "no state stored" "$(body_for 0)" "$(cat "$work/nostate.body")"

# For any other request the program writes nothing; lighttpd answers that
# with an error of its own, and never with the program's headers.
n=0
for query in "cmd=reboot" "cmd=cgi_sc_ready" "" "cmd=cgi_SC_ready%20"; do
  n=$((n + 1))
  ask "other$n" "$base?$query"
  check "silent for '$query': status" 500 "$(cat "$work/other$n.status")"
  check "silent for '$query': no program header" "" \
    "$(grep -i '^pragma' "$work/other$n.head")"
done

check "server still up" 0 "$(kill -0 "$server" 2>/dev/null; echo $?)"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
