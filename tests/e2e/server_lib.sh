# Shared by the tests that serve the program from lighttpd on 127.0.0.1:
# a scratch folder, the program in its web root, the server.
#
#   . server_lib.sh; serve_program PROGRAM [EMULATOR ARGS...]; start_server
#
# leaves $work (removed at exit), $work/store (the device store), $server
# (lighttpd's pid) and $base (the program's URL).
# SERVER_PREFIX, if set, comes before the server command (taskset -c N).
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lighttpd_conf.sh"

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/store"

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

# Starts lighttpd on a free port. The server that answers must be ours: a
# port taken by another makes our lighttpd fail to bind, while that one
# answers, so it is asked for a file of this run's own.
start_server() {
  local attempt port token
  token="$$-$RANDOM-$(date +%s%N)"
  echo "$token" > "$work/www/ident.txt"
  for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    lighttpd_conf "$work/lighttpd.conf" "$work/www" "$port" "$work/store" \
      "$work/error.log"
    ${SERVER_PREFIX:-} "$lighttpd" -D -f "$work/lighttpd.conf" 2>>"$work/error.log" &
    server=$!
    for _ in $(seq 1 50); do
      kill -0 "$server" 2>/dev/null || break
      if [ "$(curl -s "http://127.0.0.1:$port/ident.txt")" = "$token" ]; then
        base="http://127.0.0.1:$port/sc_ready.cgi"
        return 0
      fi
      sleep 0.1
    done
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
  done
  echo "could not start lighttpd"; cat "$work/error.log"; exit 1
}

body_for() {
  printf '<?xml version="1.0" encoding="UTF-8"?><config><state>%s</state></config>' "$1"
}
