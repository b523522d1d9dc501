# shellcheck shell=sh
# The lighttpd configuration that serves the program on 127.0.0.1, shared
# by serve.sh and the tests that start lighttpd.
#
#   . lighttpd_conf.sh; lighttpd_conf FILE DOCROOT PORT STORE [ERRORLOG]
#
# Every .cgi in DOCROOT runs as a CGI program, with the device store STORE
# and the PATH $CGI_PATH (/usr/bin:/bin when unset).
lighttpd_conf() {
  cat > "$1" <<CONF
server.document-root = "$2"
server.bind = "127.0.0.1"
server.port = $3
server.modules = ("mod_cgi", "mod_setenv")
cgi.assign = (".cgi" => "")
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain")
# A CGI gets no PATH from lighttpd; the program's system() needs one.
setenv.add-environment = ("PATH" => "${CGI_PATH:-/usr/bin:/bin}", "DEVICE_STORE_DIR" => "$4")
CONF
  if [ -n "${5:-}" ]; then
    echo "server.errorlog = \"$5\"" >> "$1"
  fi
}
