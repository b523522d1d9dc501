#!/bin/bash
# Load against the real lighttpd on 127.0.0.1: LOAD_REQUESTS requests (500
# by default), GET and POST mixed, over LOAD_CONNECTIONS (32) at once,
# while the state in the store keeps changing. Every response must be
# complete and exactly the document for one of the states written; the
# server stays up and no program process or server descriptor is left.
#   load_test.sh PROGRAM [EMULATOR ARGS...]
set -u
program=$1
shift
requests=${LOAD_REQUESTS:-500}
connections=${LOAD_CONNECTIONS:-32}
. "$(dirname "$0")/../e2e/server_lib.sh"
serve_program "$program" "$@"
start_server
echo 1 > "$work/store/ipc_13_1"

# The state moves from 1 up, each value renamed into place whole, and
# recorded before it is: killed between the two, the newest answer is no
# state the record has not reached.
(
  state=1
  while :; do
    state=$((state + 1))
    echo "$state" > "$work/last_state"
    echo "$state" > "$work/store/next" && mv "$work/store/next" "$work/store/ipc_13_1"
    sleep 0.005
  done
) &
changer=$!

mkdir -p "$work/out"
config="$work/requests.curl"
for i in $(seq 1 "$requests"); do
  if [ $((i % 2)) -eq 0 ]; then
    printf 'url = "%s?cmd=cgi_SC_ready&n=%d"\n' "$base" "$i"
  else
    printf 'url = "%s"\ndata = "n=%d&cmd=cgi_SC_ready"\n' "$base" "$i"
  fi
  printf 'output = "%s/out/%d"\nwrite-out = "%%{http_code} %%{time_total}\\n"\nmax-time = 30\n' "$work" "$i"
  [ "$i" -lt "$requests" ] && echo next
done > "$config"

fds_before=$(find "/proc/$server/fd" -mindepth 1 | wc -l)
start=$(date +%s%N)
curl -s --no-progress-meter --parallel --parallel-max "$connections" -K "$config" > "$work/results"
end=$(date +%s%N)
kill "$changer"; wait "$changer" 2>/dev/null
last=$(cat "$work/last_state")

failures=0
fail() { failures=$((failures + 1)); [ "$failures" -le 10 ] && echo "FAIL: $*"; }
[ "$(grep -c '^200 ' "$work/results")" -eq "$requests" ] ||
  fail "$(grep -vc '^200 ' "$work/results") responses were not 200:" \
    "$(awk '{ print $1 }' "$work/results" | sort | uniq -c | tr '\n' ' ')"
for i in $(seq 1 "$requests"); do
  body=$(cat "$work/out/$i" 2>/dev/null)
  state=${body#<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><state>}
  state=${state%</state></config>}
  if ! [[ "$state" =~ ^[0-9]+$ ]] || [ "$body" != "$(body_for "$state")" ] ||
     [ "$state" -lt 1 ] || [ "$state" -gt "$last" ]; then
    fail "response $i: '$body'"
  fi
done

kill -0 "$server" 2>/dev/null || fail "lighttpd is gone"
sleep 0.5
left=$(pgrep -fc "$work/www/sc_ready.cgi")
[ "$left" -eq 0 ] || fail "$left program processes left behind"
fds_after=$(find "/proc/$server/fd" -mindepth 1 | wc -l)
[ "$fds_after" -le "$fds_before" ] || fail "lighttpd holds $fds_after descriptors, $fds_before before"

wall_ms=$(( (end - start) / 1000000 ))
percentile() {  # percentile P: the request time at P percent, in ms
  awk '{ print $2 }' "$work/results" | sort -g |
    awk -v p="$1" '{ t[NR] = $1 } END { i = int(NR * p / 100 + 0.999); if (i < 1) i = 1; printf "%.1f", t[i] * 1000 }'
}
echo "load: $requests requests over $connections connections in $wall_ms ms:" \
  "$(( requests * 1000 / (wall_ms ? wall_ms : 1) )) requests/s," \
  "latency p50 $(percentile 50) ms, p99 $(percentile 99) ms"
echo "$((requests - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
