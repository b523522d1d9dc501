# shellcheck shell=bash
# Shared by the tests that serve the program from lighttpd on 127.0.0.1:
# a scratch folder, the program in its web root, the server.
#
#   . server_lib.sh; serve_program PROGRAM [EMULATOR ARGS...]; start_server
#
# leaves $work (removed at exit), $work/store (the device store), $server
# (lighttpd's pid), $base (the program's URL), and body_for and answer
# (tests/support/answer.sh).
# SERVER_PREFIX, if set, comes before the server command (taskset -c N).
here_lib=$(dirname "${BASH_SOURCE[0]}")
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
. "$here_lib/../../scripts/lighttpd_conf.sh"
. "$here_lib/../support/answer.sh"
. "$here_lib/../support/start_server.sh"

work=$(mktemp -d)
server=
# Its status (killed) is no failure, under set -e too (the benchmarks).
stop_lighttpd() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  server=
}
cleanup() {
  stop_lighttpd
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/store"
# The stand-in reads no store that group or others could write.
chmod go-w "$work/store"

# With an emulator, a small wrapper in the web root starts the program.
serve_program() {
  local program=$1; shift
  if [ $# -gt 0 ]; then
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$*" "$program" > "$work/www/sc_ready.cgi"
    chmod +x "$work/www/sc_ready.cgi"
  else
    cp "$program" "$work/www/sc_ready.cgi"
  fi
}

start_lighttpd_on() {  # start_lighttpd_on PORT
  lighttpd_conf "$work/lighttpd.conf" "$work/www" "$1" "$work/store" \
    "$work/error.log"
  ${SERVER_PREFIX:-} "$lighttpd" -D -f "$work/lighttpd.conf" 2>>"$work/error.log" &
  server=$!
  server_pid=$server
}

# Starts lighttpd on a free port; this run's token file tells it is ours.
start_server() {
  local token
  token="$$-$RANDOM-$(date +%s%N)"
  echo "$token" > "$work/www/ident.txt"
  if ! start_until_ours 20 5 start_lighttpd_on stop_lighttpd ident.txt "$token"; then
    echo "could not start lighttpd"; cat "$work/error.log"; exit 1
  fi
  # shellcheck disable=SC2034  # for the tests that source this
  base="http://127.0.0.1:$port/sc_ready.cgi"
}
