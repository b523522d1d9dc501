# shellcheck shell=bash disable=SC2034,SC2154  # facts for, and variables of, server_matrix.sh
# The web servers the program is tested behind: one block of facts each,
# read by server_matrix.sh (one CTest test per block, server_NAME; CMake
# finds the blocks by their `server NAME` lines, and the test
# server_blocks fails, naming the block, at one whose name, facts or
# function do not fit: tests/support/facts.sh has the rule; the product's
# configure goes on). A new server is one block here and
# its packages in scripts/deps.sh; docs/servers.md says how to set it up.
#
# Each block sets, with NAME's "-" written "_":
#   NAME_start DIR PORT  starts it on 127.0.0.1:PORT, serving $www (the
#                        program in cgi-bin/), with a configuration and
#                        logs in DIR; adds the processes it starts to
#                        $pids (each the leader of a session of its own)
#                        and sets $server_pid to the one to watch.
#   NAME_silence         its reply when the program writes nothing: a
#                        status, or "empty" (connection closed, no reply)
#   NAME_long_line       its status for a 10 kB request line
#   NAME_big_header      its status for a 10 kB header
#   NAME_chunked         a chunked body: "answer" (the program gets it
#                        whole, with CONTENT_LENGTH) or "silence" (none)
#   NAME_streams         "yes" when it starts the program before the body
#                        is in (a stalled body reaches the program)
#   NAME_headers         how the program's header lines reach the client:
#                        "exact", "nocase" (names in its own case) or
#                        "nocase-anyorder" (reordered too)
#   NAME_passes_headers  "yes" when request headers reach the program as
#                        HTTP_* variables
#   NAME_as_nobody       "yes" when, started as root, it serves as nobody,
#                        who must be able to enter its folders
#   NAME_post            what a client gets of the answer to a POST:
#                        "answer" (the whole of it) or "maybe" (the whole,
#                        or nothing at all)
#   NAME_needs_root      "yes" when its test needs root (a server that
#                        builds the CGI's environment itself starts through
#                        in_cgi_paths); without root it is skipped, saying so
# The blocks use $www, $store, $work (with lib/, the program's own
# libraries) and $cgi_path, the PATH the program gets.
SERVER_FACTS="silence long_line big_header chunked streams headers passes_headers as_nobody post needs_root"
# The values each fact may take, as above: an extended regular expression
# of the whole value, which facts.sh checks every block's against.
declare -A SERVER_VALUES=(
  [silence]='[1-5][0-9][0-9]|empty'
  [long_line]='[1-5][0-9][0-9]'
  [big_header]='[1-5][0-9][0-9]'
  [chunked]='answer|silence'
  [streams]='yes|no'
  [headers]='exact|nocase|nocase-anyorder'
  [passes_headers]='yes|no'
  [as_nobody]='yes|no'
  [post]='answer|maybe'
  [needs_root]='yes|no'
)
SERVER_FUNCTIONS="start"

server() { :; }

# lighttpd: mod_cgi, request bodies streamed to the program.
server lighttpd
lighttpd_silence=500
lighttpd_long_line=431
lighttpd_big_header=431
lighttpd_chunked=answer
lighttpd_streams=yes
lighttpd_headers=exact
lighttpd_passes_headers=yes
lighttpd_as_nobody=no
lighttpd_post=answer
lighttpd_needs_root=no
lighttpd_start() {
  local dir=$1 port=$2
  CGI_PATH=$cgi_path lighttpd_conf "$dir/lighttpd.conf" "$www" "$port" "$store" \
    "$dir/error.log"
  # Bodies reach the program as they arrive, so a stalled one reaches it.
  echo 'server.stream-request-body = 2' >> "$dir/lighttpd.conf"
  setsid "$(command -v lighttpd || echo /usr/sbin/lighttpd)" -D -f "$dir/lighttpd.conf" \
    2>>"$dir/error.log" &
  server_pid=$!
  pids+=("$server_pid")
}

# BusyBox httpd -f, the usual server of small devices. It serves files
# outside cgi-bin only.
server busybox
busybox_silence=empty
busybox_long_line=400
busybox_big_header=200
# The raw chunk framing, without CONTENT_LENGTH: no body (RFC 3875, 4.1.2).
busybox_chunked=silence
busybox_streams=yes
busybox_headers=exact
busybox_passes_headers=yes
busybox_as_nobody=no
busybox_post=answer
busybox_needs_root=no
busybox_start() {
  local dir=$1 port=$2
  : > "$dir/httpd.conf"
  # BusyBox hands its own environment to the CGI.
  setsid env -i PATH="$cgi_path" DEVICE_STORE_DIR="$store" \
    busybox httpd -f -p "127.0.0.1:$port" -h "$www" -c "$dir/httpd.conf" \
    2>>"$dir/error.log" &
  server_pid=$!
  pids+=("$server_pid")
}

# Apache 2.4, mpm_event and mod_cgid. Without CONTENT_LENGTH for a chunked
# body: no body.
server apache-cgid
apache_cgid_silence=500
apache_cgid_long_line=414
apache_cgid_big_header=400
apache_cgid_chunked=silence
apache_cgid_streams=yes
apache_cgid_headers=nocase
apache_cgid_passes_headers=yes
apache_cgid_as_nobody=yes
apache_cgid_post=answer
apache_cgid_needs_root=no
apache_cgid_start() { start_apache "$1" "$2" event cgid; }

# Apache 2.4, mpm_prefork and mod_cgi.
server apache-cgi
apache_cgi_silence=500
apache_cgi_long_line=414
apache_cgi_big_header=400
apache_cgi_chunked=silence
apache_cgi_streams=yes
apache_cgi_headers=nocase
apache_cgi_passes_headers=yes
apache_cgi_as_nobody=yes
apache_cgi_post=answer
apache_cgi_needs_root=no
apache_cgi_start() { start_apache "$1" "$2" prefork cgi; }

start_apache() {  # start_apache DIR PORT MPM MODULE
  local dir=$1 port=$2 mpm=$3 module=$4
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
LoadModule ${module}_module $lib/mod_${module}.so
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
  server_pid=$!
  pids+=("$server_pid")
}

# nginx with fcgiwrap on a unix socket. It takes the whole body before it
# starts the program, writes header names in its own case and puts its
# Content-Type first; it passes every request header as HTTP_* (its
# fastcgi_pass_request_headers, on by default).
server nginx
nginx_silence=502
nginx_long_line=414
nginx_big_header=400
nginx_chunked=answer
nginx_streams=no
nginx_headers=nocase-anyorder
nginx_passes_headers=yes
nginx_as_nobody=no
nginx_post=answer
nginx_needs_root=no
nginx_start() {
  local dir=$1 port=$2 i
  mkdir -p "$dir/temp"
  rm -f "$dir/fcgiwrap.sock"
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
  for i in $(seq 1 100); do [ -S "$dir/fcgiwrap.sock" ] && break; sleep 0.02; done
  setsid nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/error.log" &
  server_pid=$!
  pids+=("$server_pid")
}

# CivetWeb, an embedded web server of devices: runs every *.cgi, hands the
# program its own environment and its cgi_environment, takes requests of
# up to 16 KiB (max_request_size), and sends a Pragma header of its own
# with its error pages.
server civetweb
civetweb_silence=500
civetweb_long_line=200
civetweb_big_header=200
# Without CONTENT_LENGTH for a chunked body: no body.
civetweb_chunked=silence
civetweb_streams=yes
civetweb_headers=exact
civetweb_passes_headers=yes
civetweb_as_nobody=no
civetweb_post=answer
civetweb_needs_root=no
civetweb_start() {
  local dir=$1 port=$2
  setsid env -i PATH="$cgi_path" civetweb -listening_ports "127.0.0.1:$port" \
    -document_root "$www" -cgi_pattern '**.cgi$' -enable_directory_listing no \
    -cgi_environment "PATH=$cgi_path,DEVICE_STORE_DIR=$store" \
    -error_log_file "$dir/error.log" 2>>"$dir/civetweb.log" &
  server_pid=$!
  pids+=("$server_pid")
}

# h2o: CGI through the FastCGI wrapper it ships (fastcgi-cgi). The block
# starts the wrapper on a socket in its folder, with the program's
# environment and a temporary folder of its own for the bodies it holds,
# and h2o connects to it (with fastcgi.spawn h2o would leave a socket
# folder in the system's temporary folder at every start). Started as
# root, both serve as nobody. The body is read whole before the program
# starts; header names reach the client in lower case, in the program's
# order; a 60 kB request line or header is served.
server h2o
h2o_silence=503
h2o_long_line=200
h2o_big_header=200
h2o_chunked=answer
h2o_streams=no
h2o_headers=nocase
h2o_passes_headers=yes
h2o_as_nobody=yes
h2o_post=answer
h2o_needs_root=no
h2o_start() {
  local dir=$1 port=$2 as=()
  mkdir -p "$dir/fcgi" "$dir/tmp"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$dir/fcgi" "$dir/tmp"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  # As nobody, the program finds its own libraries in $work/lib: the build
  # tree may lie where nobody cannot enter.
  setsid env -i PATH="$cgi_path" DEVICE_STORE_DIR="$store" TMPDIR="$dir/tmp" \
    LD_LIBRARY_PATH="$work/lib" "${as[@]}" \
    /usr/share/h2o/fastcgi-cgi --listen="$dir/fcgi/socket" 2>>"$dir/error.log" &
  pids+=($!)
  for _ in $(seq 1 100); do [ -S "$dir/fcgi/socket" ] && break; sleep 0.02; done
  cat > "$dir/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
pid-file: $dir/tmp/h2o.pid
error-log: $dir/error.log
temp-buffer-path: $dir/tmp
hosts:
  default:
    paths:
      /:
        file.dir: $www
        file.custom-handler:
          extension: .cgi
          fastcgi.connect:
            port: $dir/fcgi/socket
            type: unix
CONF
  setsid env TMPDIR="$dir/tmp" h2o -c "$dir/h2o.conf" 2>>"$dir/error.log" &
  server_pid=$!
  pids+=("$server_pid")
}

# mini_httpd (Debian's mini-httpd), a CGI server of small devices. It
# builds the CGI's environment itself, a fixed PATH and LD_LIBRARY_PATH and
# no DEVICE_STORE_DIR, so it starts through in_cgi_paths. The child that
# feeds it a request body shuts the connection once the body is in: a
# POST's answer reaches the client only if the program wrote it first.
server mini-httpd
mini_httpd_silence=empty
mini_httpd_long_line=200
mini_httpd_big_header=200
mini_httpd_chunked=silence
mini_httpd_streams=yes
mini_httpd_headers=exact
# Only the headers it names (Referer, User-Agent, Cookie, Host, ...) reach
# the program, not X-Record: the script's record cannot be asked for.
mini_httpd_passes_headers=no
mini_httpd_as_nobody=yes
mini_httpd_post=maybe
mini_httpd_needs_root=yes
mini_httpd_start() {
  local dir=$1 port=$2
  in_cgi_paths setsid "$(command -v mini_httpd || echo /usr/sbin/mini_httpd)" -D \
    -p "$port" -h 127.0.0.1 -d "$www" -c 'cgi-bin/*' -l "$dir/access.log" -u nobody \
    2>>"$dir/error.log" &
  server_pid=$!
  pids+=("$server_pid")
}
