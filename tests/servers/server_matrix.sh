#!/bin/bash
# The program behind each web server a device or its developer may run it
# under, every one started here on 127.0.0.1 with a configuration of this
# test's own, and one table of requests sent to each with curl:
#
#   lighttpd     mod_cgi, request bodies streamed to the program
#   busybox      busybox httpd -f, the usual server of small devices
#   apache-cgid  Apache 2.4, mpm_event and mod_cgid
#   apache-cgi   Apache 2.4, mpm_prefork and mod_cgi
#   nginx        nginx with fcgiwrap on a unix socket
#
#   server_matrix.sh PROGRAM [SERVER...]
#
# Where the request reaches the program whole, the answer must be the
# program's, byte for byte; where the program stays silent, the server's
# own reply is pinned (lighttpd and Apache 500, nginx 502, BusyBox an empty
# reply). HEAD carries no body on any server, and a stalled body holds no
# program past its 10 s (nginx never starts it).
set -u
program=$(realpath "$1")
shift
servers=${*:-lighttpd busybox apache-cgid apache-cgi nginx}

work=$(mktemp -d)
pids=()
# Each server runs in a session of its own; stopping it stops the whole
# group, workers and CGI daemons included.
stop_all() {
  local pid= i
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  for i in $(seq 1 50); do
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
# Apache's children and CGI daemon leave root for nobody: everything they
# read must be readable by all.
chmod 755 "$work"
mkdir -p "$work/www/cgi-bin" "$work/store"
cp "$program" "$work/www/cgi-bin/sc_ready.cgi"
# So are the program's own libraries (the device library in the build
# tree, whose folders nobody may not enter): Apache's CGIs find them here.
mkdir -p "$work/lib"
for lib in $(ldd "$program" | awk '$3 ~ /^\// { print $3 }' |
    grep -v -e '^/lib/' -e '^/lib64/' -e '^/usr/lib/'); do
  cp "$lib" "$work/lib/"
done
echo 7 > "$work/store/ipc_13_1"
# The SC check script's shell, first on the CGI's PATH: for a request that
# names a record (header X-Record), it writes down the environment and the
# standard input it was given.
mkdir -p "$work/bin" "$work/records"
cat > "$work/bin/sh" <<EOF
#!/bin/sh
case \${HTTP_X_RECORD:-} in
  *[!a-z-]*|'') exit 0 ;;
esac
env > "$work/records/\$HTTP_X_RECORD.env"
cat > "$work/records/\$HTTP_X_RECORD.stdin"
EOF
chmod 755 "$work/bin/sh"
chmod -R a+rX "$work"
# Apache's CGIs write their records as nobody.
chmod 1777 "$work/records"
store=$work/store
cgi_path=$work/bin:/usr/bin:/bin
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lighttpd_conf.sh"

. "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"

# --- the servers -----------------------------------------------------------

free_port() { echo $((20000 + RANDOM % 40000)); }

# wait_for NAME PORT: true once the server answers on PORT with this
# run's token (a server of someone else's on the port would not know it).
wait_for() {
  local name=$1 port=$2 path=${3:-/ident.txt} i
  for i in $(seq 1 100); do
    if [ "$(curl -s "http://127.0.0.1:$port$path")" = "$token" ]; then
      return 0
    fi
    sleep 0.05
  done
  echo "$name did not come up on port $port"
  cat "$work/$name/"*.log 2>/dev/null
  return 1
}
token="$$-$RANDOM-$(date +%s%N)"
echo "$token" > "$work/www/ident.txt"
mkdir -p "$work/www/cgi-bin"
# BusyBox serves files outside cgi-bin only; all serve this one.
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\n%s\\n"\n' "$token" \
  > "$work/www/cgi-bin/ident.cgi"
chmod 755 "$work/www/cgi-bin/ident.cgi"

start_lighttpd() {
  local dir=$1 port=$2
  CGI_PATH=$cgi_path lighttpd_conf "$dir/lighttpd.conf" "$www" "$port" "$store" \
    "$dir/error.log"
  # Bodies reach the program as they arrive, so a stalled one reaches it.
  echo 'server.stream-request-body = 2' >> "$dir/lighttpd.conf"
  setsid "$(command -v lighttpd || echo /usr/sbin/lighttpd)" -D -f "$dir/lighttpd.conf" \
    2>>"$dir/error.log" &
  pids+=($!)
}

start_busybox() {
  local dir=$1 port=$2
  : > "$dir/httpd.conf"
  # BusyBox hands its own environment to the CGI.
  setsid env -i PATH="$cgi_path" DEVICE_STORE_DIR="$store" \
    busybox httpd -f -p "127.0.0.1:$port" -h "$www" -c "$dir/httpd.conf" \
    2>>"$dir/error.log" &
  pids+=($!)
}

start_apache() {  # start_apache DIR PORT cgid|cgi
  local dir=$1 port=$2 module=$3 mpm=event mod=mod_cgid
  [ "$module" = cgi ] && mpm=prefork mod=mod_cgi
  local lib=/usr/lib/apache2/modules
  cat > "$dir/apache2.conf" <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$dir/httpd.pid"
DefaultRuntimeDir "$dir"
Mutex file:$dir
ErrorLog "$dir/error.log"
LogLevel warn
Timeout 30
LoadModule mpm_${mpm}_module $lib/mod_mpm_${mpm}.so
LoadModule authz_core_module $lib/mod_authz_core.so
LoadModule alias_module $lib/mod_alias.so
LoadModule env_module $lib/mod_env.so
LoadModule ${module}_module $lib/${mod}.so
$( [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup\n' )
$( [ "$module" = cgid ] && echo "ScriptSock \"$dir/cgid.sock\"" )
DocumentRoot "$www"
ScriptAlias /cgi-bin/ "$www/cgi-bin/"
<Directory "$www">
  Require all granted
</Directory>
SetEnv PATH $cgi_path
SetEnv DEVICE_STORE_DIR $store
SetEnv LD_LIBRARY_PATH $work/lib
CONF
  setsid apache2 -f "$dir/apache2.conf" -DFOREGROUND 2>>"$dir/error.log" &
  pids+=($!)
}

start_nginx() {
  local dir=$1 port=$2
  mkdir -p "$dir/temp"
  setsid fcgiwrap -s "unix:$dir/fcgiwrap.sock" 2>>"$dir/fcgiwrap.log" &
  pids+=($!)
  cat > "$dir/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo 'user root root;' )
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $dir/temp/body;
  fastcgi_temp_path $dir/temp/fastcgi;
  proxy_temp_path $dir/temp/proxy;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $www;
    location /cgi-bin/ {
      fastcgi_pass unix:$dir/fcgiwrap.sock;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param CONTENT_TYPE \$content_type;
      fastcgi_param CONTENT_LENGTH \$content_length;
      fastcgi_param REQUEST_URI \$request_uri;
      fastcgi_param SERVER_PROTOCOL \$server_protocol;
      fastcgi_param GATEWAY_INTERFACE CGI/1.1;
      fastcgi_param PATH $cgi_path;
      fastcgi_param DEVICE_STORE_DIR $store;
    }
  }
}
CONF
  local i
  for i in $(seq 1 100); do [ -S "$dir/fcgiwrap.sock" ] && break; sleep 0.02; done
  setsid nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" &
  pids+=($!)
}

start() {  # start SERVER: sets $base and $www (its own copy), or fails
  local name=$1 dir=$work/$1 attempt port
  mkdir -p "$dir"
  chmod 755 "$dir"
  www=$dir/www
  cp -a "$work/www" "$www"
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    case $name in
      lighttpd) start_lighttpd "$dir" "$port" ;;
      busybox) start_busybox "$dir" "$port" ;;
      apache-cgid) start_apache "$dir" "$port" cgid ;;
      apache-cgi) start_apache "$dir" "$port" cgi ;;
      nginx) start_nginx "$dir" "$port" ;;
    esac
    if wait_for "$name" "$port" /cgi-bin/ident.cgi; then
      base="http://127.0.0.1:$port/cgi-bin/sc_ready.cgi"
      return 0
    fi
  done
  return 1
}

# --- the requests ----------------------------------------------------------

body_for() {
  printf '<?xml version="1.0" encoding="UTF-8"?><config><state>%s</state></config>' "$1"
}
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

# The program's three header lines as the client got them. Apache writes
# header names in its own case (Content-Type), nginx also puts its
# Content-Type first, as HTTP allows: for Apache the names are compared
# without case, for nginx the lines in any order too.
normal_headers() {  # normal_headers SERVER < lines
  case $1 in
    apache-*) sed 's/^[^:]*:/\L&/' ;;
    nginx) sed 's/^[^:]*:/\L&/' | sort ;;
    *) cat ;;
  esac | paste -sd '|'
}
program_headers() {  # program_headers SERVER HEAD-FILE
  tr -d '\r' < "$2" | grep -iE '^(pragma|cache-control|content-type):' |
    normal_headers "$1"
}
expected_headers() {
  echo "$answer_headers" | tr '|' '\n' | normal_headers "$1"
}

# expect_answer SERVER NAME: the program's whole answer for state 7.
expect_answer() {
  check "$1 $2: status" 200 "$(cat "$dir/$2.status")"
  check "$1 $2: headers" "$(expected_headers "$1")" \
    "$(program_headers "$1" "$dir/$2.head")"
  check "$1 $2: body" "$(body_for 7)" "$(cat "$dir/$2.body")"
}

# expect_silence SERVER NAME: the server's own reply to a silent program.
expect_silence() {
  local reply
  case $1 in
    lighttpd|apache-*) reply=500 ;;
    nginx) reply=502 ;;
    busybox) reply=empty ;;
  esac
  check "$1 $2: the server's reply" "$reply" "$(cat "$dir/$2.status")"
  check "$1 $2: none of the program's headers" "" "$(grep -i '^pragma' "$dir/$2.head")"
}

# The processes running this test's copy of the program, whatever argv[0]
# the server gave them.
# One process for the whole count: a readlink for each process would take
# seconds on a machine busy with hundreds of them.
running_programs() {
  find /proc/[0-9]*/exe -maxdepth 0 -lname "$www/cgi-bin/sc_ready.cgi" \
    2>/dev/null | wc -l
}

# stalled_start SERVER / stalled_check SERVER: a client announces 60,000
# bytes, sends 10 and waits 14 s. Where the server starts the program
# before the body is in (all but nginx, which takes the whole body first),
# the program gives up at its 10 s and ends: none is left after 13 s. The
# table runs in between.
stalled_start() {
  local port=${base#http://127.0.0.1:}
  port=${port%%/*}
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
  local i started=1
  for i in $(seq 1 200); do [ -e "$dir/stalled.sent" ] && break; sleep 0.05; done
  stalled_since=$(date +%s)
  if [ "$1" = nginx ]; then
    started=0
    sleep 2
  else
    for i in $(seq 1 40); do [ "$(running_programs)" -eq 1 ] && break; sleep 0.05; done
  fi
  check "$1 stalled: the program started" "$started" "$(running_programs)"
}
stalled_check() {
  while [ $(( $(date +%s) - stalled_since )) -lt 13 ]; do sleep 0.2; done
  check "$1 stalled: no program left after 13 s" 0 "$(running_programs)"
  wait "$client"
}

big=$(head -c 100000 /dev/zero | tr '\0' 'x')
long=$(head -c 10000 /dev/zero | tr '\0' 'l')
over="cmd=cgi_SC_ready&pad=$(head -c 70000 /dev/zero | tr '\0' 'y')"
echo "$big" > "$work/big.txt"
printf 'file\0data' > "$work/small.bin"
echo "$over" > "$work/over.txt"

run_table() {  # run_table SERVER
  local server=$1
  dir=$work/$server

  ask get "$base?cmd=cgi_SC_ready"
  expect_answer "$server" get
  ask post "$base" --data 'cmd=cgi_SC_ready'
  expect_answer "$server" post
  ask multipart "$base" -F 'cmd=cgi_SC_ready' -F "file=@$work/small.bin;filename=x.bin"
  expect_answer "$server" multipart

  ask head "$base?cmd=cgi_SC_ready" --head
  check "$server HEAD: status" 200 "$(cat "$dir/head.status")"
  check "$server HEAD: headers" "$(expected_headers "$server")" \
    "$(program_headers "$server" "$dir/head.head")"
  # Whatever came after the header block, curl --head would not show it;
  # a raw HTTP/1.0 exchange does.
  local raw
  raw=$(printf 'HEAD %s?cmd=cgi_SC_ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' \
      "/cgi-bin/sc_ready.cgi" | curl -s --max-time 10 "telnet://${base#http://}" 2>/dev/null |
    sed -n '/^\r\{0,1\}$/,$p' | tail -n +2)
  check "$server HEAD: no body on the wire" "" "$raw"

  ask other "$base?cmd=reboot"
  expect_silence "$server" other
  ask nocmd "$base"
  expect_silence "$server" nocmd

  ask unread "$base?cmd=cgi_SC_ready" -H 'Content-Type: text/plain' \
    --data-binary "@$work/big.txt"
  expect_answer "$server" unread
  ask overcap "$base" --data-binary "@$work/over.txt"
  expect_silence "$server" overcap

  # Headers that shells importing functions would run, and a body the
  # program drops: the script gets neither.
  if [ "$server" != nginx ]; then
    ask script "$base?cmd=cgi_SC_ready" -H "X-Record: $server" \
      -A '() { :; }; echo pwned' -H 'Cookie: () { :;}; id' -e 'a () { b' \
      -H 'Content-Type: text/plain' --data-binary "@$work/big.txt"
    expect_answer "$server" script
    local record=$work/records/$server
    check "$server script: User-Agent gone" "" "$(grep '^HTTP_USER_AGENT=' "$record.env")"
    check "$server script: Cookie gone" "" "$(grep '^HTTP_COOKIE=' "$record.env")"
    check "$server script: Referer kept" "HTTP_REFERER=a () { b" \
      "$(grep '^HTTP_REFERER=' "$record.env")"
    check "$server script: query kept" "QUERY_STRING=cmd=cgi_SC_ready" \
      "$(grep '^QUERY_STRING=' "$record.env")"
    check "$server script: no body" 0 "$(wc -c < "$record.stdin")"
  fi

  # Requests the server refuses before the program sees them.
  ask longline "$base?cmd=cgi_SC_ready&pad=$long"
  ask bigheader "$base?cmd=cgi_SC_ready" -H "X-Pad: $long"
  local line header
  case $server in
    lighttpd) line=431 header=431 ;;
    busybox) line=400 header=200 ;;
    *) line=414 header=400 ;;
  esac
  check "$server 10 kB request line" "$line" "$(cat "$dir/longline.status")"
  check "$server 10 kB header" "$header" "$(cat "$dir/bigheader.status")"

  ask chunked "$base" -H 'Transfer-Encoding: chunked' --data 'cmd=cgi_SC_ready'
  case $server in
    # De-chunked, with CONTENT_LENGTH set.
    lighttpd|nginx) expect_answer "$server" chunked ;;
    # No CONTENT_LENGTH (Apache) or the raw framing without one (BusyBox):
    # no body, as RFC 3875 4.1.2 reads it.
    *) expect_silence "$server" chunked ;;
  esac
}

# Each server in a subshell of its own, all at once; each prints its own
# count, summed here.
serve_one() {
  local server=$1
  trap stop_all EXIT
  echo "== $server"
  if ! start "$server"; then
    echo "FAIL: $server could not be started"
    echo "0 passed, 1 failed"
    return
  fi
  dir=$work/$server
  stalled_start "$server"
  run_table "$server"
  stalled_check "$server"
  stop_all
  echo "$passes passed, $failures failed"
}
runs=()
for server in $servers; do
  serve_one "$server" > "$work/$server.out" 2>&1 &
  runs+=($!)
done
for run in "${runs[@]}"; do wait "$run"; done
for server in $servers; do
  cat "$work/$server.out"
  add_counts "$work/$server.out"
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
