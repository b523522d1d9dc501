#!/bin/bash
# The program behind one of the web servers a device or its developer may
# run it under (tests/servers/servers.sh has their facts), started here on
# 127.0.0.1 with a configuration of this test's own, and one table of
# requests sent to it with curl.
#
#   server_matrix.sh PROGRAM SERVER
#
# Where the request reaches the program whole, the answer must be the
# program's, byte for byte; where the program stays silent, the server's
# own reply is pinned. HEAD carries no body, a stalled body holds no
# program past its 10 s, and the SC script gets no function definition
# from the request headers and nothing of the body.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$(realpath "$1")
server=$2
. "$here/servers.sh"
. "$here/../../scripts/lighttpd_conf.sh"
. "$here/../support/answer.sh"
. "$here/../support/check.sh"
. "$here/../support/start_server.sh"
. "$here/../support/facts.sh"

var=${server//-/_}
# fact KEY: this server's KEY from servers.sh (all are checked below).
fact() { fact_of "$server" "$1"; }
if ! check_blocks "$here/servers.sh" server "$SERVER_FACTS" "$SERVER_FUNCTIONS" "" SERVER_VALUES; then
  echo "0 passed, 1 failed"
  exit 1
fi
if ! block_names "$here/servers.sh" server | grep -qx "$server"; then
  echo "FAIL: no server $server in servers.sh"
  echo "0 passed, 1 failed"
  exit 1
fi

# A server that serves as nobody (Apache, started as root) must be able to
# enter its folder and every one above: a TMPDIR that only root may enter
# (mktemp -d makes one) cannot hold it, so it goes under /tmp.
work=$(mktemp -d)
chmod 755 "$work"
nobody_enters() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$1" 2>/dev/null
}
# unknown FACT: a value no branch knows stops the run (check_blocks above
# checks the values; this is for a value added without a branch).
unknown() {
  echo "FAIL: $server: no branch for $1=$(fact "$1")"
  echo "0 passed, 1 failed"
  exit 1
}
case $(fact needs_root) in yes | no) ;; *) unknown needs_root ;; esac
if [ "$(fact needs_root)" = yes ] && [ "$(id -u)" -ne 0 ]; then
  echo "($server: not tried: its test needs root, for the mount namespace in which the program finds its own sh, libraries and store)"
  rmdir "$work"
  echo "0 passed, 0 failed"
  exit 0
fi
case $(fact as_nobody) in yes | no) ;; *) unknown as_nobody ;; esac
if [ "$(fact as_nobody)" = yes ] && [ "$(id -u)" -eq 0 ] && ! nobody_enters "$work"; then
  rmdir "$work"
  work=$(mktemp -d -p /tmp)
  chmod 755 "$work"
  if ! nobody_enters "$work"; then
    echo "FAIL: $server serves as nobody, who cannot enter $work"
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

pids=()
# Each server runs in a session of its own; stopping it stops the whole
# group, workers and CGI daemons included.
stop_all() {
  local pid='' _
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  for _ in $(seq 1 50); do
    for pid in "${pids[@]}"; do
      kill -0 -- "-$pid" 2>/dev/null && break
      pid=
    done
    [ -z "$pid" ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pids=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# What the server serves from, and its configuration and logs in $dir.
www=$work/www
dir=$work/$server
store=$work/store
mkdir -p "$www/cgi-bin" "$store" "$dir"
# The stand-in reads no store that group or others could write.
chmod go-w "$store"
cp "$program" "$www/cgi-bin/sc_ready.cgi"
# Apache's CGIs find the program's own libraries (the device library of
# the build tree) here.
mkdir -p "$work/lib"
for lib in $(ldd "$program" | awk '$3 ~ /^\// { print $3 }' |
    grep -v -e '^/lib/' -e '^/lib64/' -e '^/usr/lib/'); do
  cp "$lib" "$work/lib/"
done
echo 7 > "$store/ipc_13_1"
# The SC check script's shell, first on the CGI's PATH: for a request that
# names a record (header X-Record: the server's name, by the blocks' rule),
# it writes down the environment and the standard input it was given.
mkdir -p "$work/bin" "$work/records"
cat > "$work/bin/sh" <<EOF
#!/bin/sh
case \${HTTP_X_RECORD:-} in
  *[!a-z0-9-]*|'') exit 0 ;;
esac
env > "$work/records/\$HTTP_X_RECORD.env"
cat > "$work/records/\$HTTP_X_RECORD.stdin"
EOF
chmod 755 "$work/bin/sh"
# shellcheck disable=SC2034  # servers.sh's start functions use it
cgi_path=$work/bin:/usr/bin:/bin
# in_cgi_paths COMMAND... &: for a server that builds the CGI's environment
# itself (a fixed PATH and LD_LIBRARY_PATH, no DEVICE_STORE_DIR), COMMAND
# in a mount namespace of its own, in which the fake sh heads that PATH
# (/usr/local/bin), the program's own libraries are on that
# LD_LIBRARY_PATH (/usr/local/lib), and the store is where the stand-in
# looks without the variable (/run/device-store, on a tmpfs of its own).
# It takes root, and the background: it becomes COMMAND.
in_cgi_paths() {
  # shellcheck disable=SC2016  # its own script
  exec unshare -m sh -c 'mount --bind "$1/bin" /usr/local/bin &&
    mount --bind "$1/lib" /usr/local/lib && mount -t tmpfs -o mode=0755 tmpfs /run &&
    mkdir /run/device-store && mount --bind "$2" /run/device-store && shift 2 &&
    exec "$@"' sh "$work" "$store" "$@"
}
# This run's token: a server of someone else's on the port would not know
# it. BusyBox serves files outside cgi-bin only; a CGI serves it to all.
token="$$-$RANDOM-$(date +%s%N)"
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\n%s\\n"\n' "$token" \
  > "$www/cgi-bin/ident.cgi"
chmod 755 "$www/cgi-bin/ident.cgi"
# A server serving as nobody reads all of it, and writes its records.
chmod -R a+rX "$work"
chmod 1777 "$work/records"

# --- the requests ----------------------------------------------------------

answer_headers="Pragma: no-cache|Cache-Control: no-cache|Content-type: text/xml"

# ask NAME CURL-ARGS...: $dir/NAME.{status,head,body}; status "empty" for a
# connection closed with no reply at all.
ask() {
  local name=$1; shift
  local status
  status=$(curl -s --max-time 30 -o "$dir/$name.body" -D "$dir/$name.head" \
    -w '%{http_code}' "$@")
  local rc=$?
  [ $rc -eq 52 ] && status=empty
  [ $rc -ne 0 ] && [ $rc -ne 52 ] && status="curl-error-$rc"
  echo "$status" > "$dir/$name.status"
}

# The program's three header lines as the client got them, as the
# server's `headers` fact says to compare them.
normal_headers() {  # normal_headers < lines
  case $(fact headers) in
    exact) cat ;;
    nocase) sed 's/^[^:]*:/\L&/' ;;
    nocase-anyorder) sed 's/^[^:]*:/\L&/' | sort ;;
    *) echo "no branch for headers=$(fact headers)" ;;
  esac | paste -sd '|'
}
program_headers() {  # program_headers HEAD-FILE
  tr -d '\r' < "$1" | grep -iE '^(pragma|cache-control|content-type):' |
    normal_headers
}
expected_headers() {
  echo "$answer_headers" | tr '|' '\n' | normal_headers
}
# The lines of the header blocks that are neither the program's nor of
# the names a server writes itself: the program's standard error inside
# the header block (sh: ...: cannot open ...) is one.
server_header_names="date|server|connection|content-length|transfer-encoding|keep-alive|accept-ranges|vary|etag|last-modified|expires|status|x-powered-by"
foreign_headers() {  # foreign_headers HEAD-FILE
  tr -d '\r' < "$1" | grep -v -e '^HTTP/' -e '^$' |
    grep -viE "^(pragma|cache-control|content-type|$server_header_names):" || true
}

# expect_answer NAME: the program's whole answer for state 7.
expect_answer() {
  check "$server $1: status" 200 "$(cat "$dir/$1.status")"
  check "$server $1: headers" "$(expected_headers)" "$(program_headers "$dir/$1.head")"
  check "$server $1: no header line of anyone else's" "" "$(foreign_headers "$dir/$1.head")"
  check "$server $1: body" "$(body_for 7)" "$(cat "$dir/$1.body")"
}

# expect_post NAME: the answer to a POST, as the server's post fact says
# a client gets it: the whole answer, or (maybe) that or nothing at all.
expect_post() {
  case $(fact post) in
    answer) expect_answer "$1" ;;
    maybe)
      if [ "$(cat "$dir/$1.status")" = empty ]; then
        check "$server $1: the whole answer or nothing: nothing" "" \
          "$(cat "$dir/$1.body" "$dir/$1.head" 2>/dev/null)"
      else
        expect_answer "$1"
      fi
      ;;
    *) unknown post ;;
  esac
}

# expect_silence NAME: the server's own reply to a silent program, with
# none of what the program writes: its content type and its document (a
# server's own error page may carry a Pragma or Cache-Control of its own).
expect_silence() {
  check "$server $1: the server's reply" "$(fact silence)" "$(cat "$dir/$1.status")"
  check "$server $1: nothing of the program's" "" \
    "$(grep -si '^content-type: *text/xml' "$dir/$1.head"; grep -sao -e '<config>' -e '<state>' "$dir/$1.body")"
}

# The processes running this test's copy of the program, whatever argv[0]
# the server gave them. One process for the whole count: a readlink for
# each process would take seconds on a machine busy with hundreds of them.
running_programs() {
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$www/cgi-bin/sc_ready.cgi" \
    2>/dev/null | wc -l
}

# stalled_start / stalled_check: a client announces 60,000 bytes, sends 10
# and waits 14 s. Where the server starts the program before the body is
# in (its `streams` fact), the program gives up at its 10 s and ends: none
# is left after 13 s. The table runs in between. stalled_start leaves the
# client's pid in $client and the time the request was sent in
# $stalled_since, for stalled_check.
stalled_start() {
  rm -f "$dir/stalled.sent"
  python3 - "$port" "$dir/stalled.sent" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /cgi-bin/sc_ready.cgi?cmd=cgi_SC_ready HTTP/1.1\r\n"
          b"Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          b"Content-Length: 60000\r\n\r\ncmd=cgi_SC")
open(sys.argv[2], "w").close()
time.sleep(14)
s.close()
PY
  client=$!
  # Timed from the request sent, not from the client's start, which a busy
  # machine can hold up for seconds.
  local _ started=1
  for _ in $(seq 1 200); do [ -e "$dir/stalled.sent" ] && break; sleep 0.05; done
  stalled_since=$(date +%s)
  case $(fact streams) in
    no)
      started=0
      sleep 2
      ;;
    yes) for _ in $(seq 1 40); do [ "$(running_programs)" -eq 1 ] && break; sleep 0.05; done ;;
    *) unknown streams ;;
  esac
  check "$server stalled: the program started" "$started" "$(running_programs)"
}
stalled_check() {
  while [ $(( $(date +%s) - stalled_since )) -lt 13 ]; do sleep 0.2; done
  check "$server stalled: no program left after 13 s" 0 "$(running_programs)"
  wait "$client"
}

big=$(head -c 100000 /dev/zero | tr '\0' 'x')
long=$(head -c 10000 /dev/zero | tr '\0' 'l')
over="cmd=cgi_SC_ready&pad=$(head -c 70000 /dev/zero | tr '\0' 'y')"
echo "$big" > "$work/big.txt"
printf 'file\0data' > "$work/small.bin"
echo "$over" > "$work/over.txt"

run_table() {
  ask get "$base?cmd=cgi_SC_ready"
  expect_answer get
  ask post "$base" --data 'cmd=cgi_SC_ready'
  expect_post post
  ask multipart "$base" -F 'cmd=cgi_SC_ready' -F "file=@$work/small.bin;filename=x.bin"
  expect_post multipart

  ask head "$base?cmd=cgi_SC_ready" --head
  check "$server HEAD: status" 200 "$(cat "$dir/head.status")"
  check "$server HEAD: headers" "$(expected_headers)" "$(program_headers "$dir/head.head")"
  check "$server HEAD: no header line of anyone else's" "" "$(foreign_headers "$dir/head.head")"
  # Whatever came after the header block, curl --head would not show it;
  # a raw HTTP/1.0 exchange does.
  local raw
  raw=$(printf 'HEAD %s?cmd=cgi_SC_ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' \
      "/cgi-bin/sc_ready.cgi" | curl -s --max-time 10 "telnet://127.0.0.1:$port" 2>/dev/null |
    sed -n '/^\r\{0,1\}$/,$p' | tail -n +2)
  check "$server HEAD: no body on the wire" "" "$raw"

  ask other "$base?cmd=reboot"
  expect_silence other
  ask nocmd "$base"
  expect_silence nocmd

  ask unread "$base?cmd=cgi_SC_ready" -H 'Content-Type: text/plain' \
    --data-binary "@$work/big.txt"
  expect_post unread
  ask overcap "$base" --data-binary "@$work/over.txt"
  expect_silence overcap

  # Headers that shells importing functions would run, and a body the
  # program drops: the script gets neither.
  case $(fact passes_headers) in yes | no) ;; *) unknown passes_headers ;; esac
  if [ "$(fact passes_headers)" = yes ]; then
    ask script "$base?cmd=cgi_SC_ready" -H "X-Record: $server" \
      -A '() { :; }; echo pwned' -H 'Cookie: () { :;}; id' -e 'a () { b' \
      -H 'Proxy: http://attacker.example:3128' -H 'X-Plain: plain' \
      -H 'Content-Type: text/plain' --data-binary "@$work/big.txt"
    expect_post script
    local record=$work/records/$server
    # A record that is not there would pass every "gone" below.
    check "$server script: the script ran and wrote its record" yes \
      "$([ -f "$record.env" ] && [ -f "$record.stdin" ] && echo yes)"
    check "$server script: User-Agent gone" "" "$(grep '^HTTP_USER_AGENT=' "$record.env")"
    check "$server script: Cookie gone" "" "$(grep '^HTTP_COOKIE=' "$record.env")"
    check "$server script: Proxy gone" "" "$(grep '^HTTP_PROXY=' "$record.env")"
    check "$server script: Referer kept" "HTTP_REFERER=a () { b" \
      "$(grep '^HTTP_REFERER=' "$record.env")"
    check "$server script: other headers kept" "HTTP_X_PLAIN=plain" \
      "$(grep '^HTTP_X_PLAIN=' "$record.env")"
    check "$server script: query kept" "QUERY_STRING=cmd=cgi_SC_ready" \
      "$(grep '^QUERY_STRING=' "$record.env")"
    check "$server script: no body" 0 "$(wc -c < "$record.stdin")"
  fi

  # Requests the server refuses before the program sees them.
  ask longline "$base?cmd=cgi_SC_ready&pad=$long"
  ask bigheader "$base?cmd=cgi_SC_ready" -H "X-Pad: $long"
  check "$server 10 kB request line" "$(fact long_line)" "$(cat "$dir/longline.status")"
  check "$server 10 kB header" "$(fact big_header)" "$(cat "$dir/bigheader.status")"

  ask chunked "$base" -H 'Transfer-Encoding: chunked' --data 'cmd=cgi_SC_ready'
  case $(fact chunked) in
    answer) expect_post chunked ;;
    silence) expect_silence chunked ;;
    *) unknown chunked ;;
  esac
}

start_this() { "${var}_start" "$dir" "$1"; }
# start_until_ours sets $port.
port=
if ! start_until_ours 5 10 start_this stop_all cgi-bin/ident.cgi "$token"; then
  echo "FAIL: $server could not be started: $start_failure; its messages:"
  cat "$dir/"*.log 2>/dev/null
  echo "0 passed, 1 failed"
  exit 1
fi
base="http://127.0.0.1:$port/cgi-bin/sc_ready.cgi"
stalled_start
run_table
stalled_check

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
