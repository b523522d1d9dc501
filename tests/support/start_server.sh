# shellcheck shell=bash
# Starting a server on 127.0.0.1 and waiting until the one that answers is
# ours, for the shell tests that run web servers and emulated devices.
#
#   . start_server.sh
#   start_until_ours TRIES SECONDS START STOP PATH TOKEN
#
# Each try picks a port at random and calls `START PORT`, which starts the
# server in the background and sets $server_pid to the process to watch.
# The try succeeds once http://127.0.0.1:PORT/PATH answers TOKEN, which only
# a server of this run knows (another's on the port would answer, while
# ours failed to bind); it fails at once when $server_pid has died, or
# after SECONDS. A failed try calls `STOP` and the next one picks another
# port. Sets $port; false after TRIES tries, with $start_failure saying
# what the last one waited for.
# shellcheck disable=SC2034  # start_failure is the caller's to report
start_until_ours() {
  local tries=$1 seconds=$2 start=$3 stop=$4 path=$5 token=$6 try deadline
  for ((try = 1; try <= tries; try++)); do
    port=$((20000 + RANDOM % 40000))
    server_pid=
    if "$start" "$port"; then
      deadline=$((SECONDS + seconds))
      while kill -0 "$server_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
        if [ "$(curl -s --max-time 2 "http://127.0.0.1:$port/$path")" = "$token" ]; then
          return 0
        fi
        sleep 0.1
      done
      if kill -0 "$server_pid" 2>/dev/null; then
        start_failure="no answer $token at http://127.0.0.1:$port/$path in $seconds s ($tries tries)"
      else
        start_failure="it ended before http://127.0.0.1:$port/$path answered ($tries tries)"
      fi
    else
      start_failure="it could not be started on port $port ($tries tries)"
    fi
    "$stop"
  done
  return 1
}
