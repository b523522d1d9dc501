#!/bin/sh
# Builds the program and serves it from lighttpd on 127.0.0.1 with the
# stand-in device library, until interrupted. PORT picks the port (8080).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
# shellcheck disable=SC2086  # a list of names
need_packages $SERVE_PACKAGES

build="$top/build/serve"
mkdir -p "$build"
echo "Building the program and the stand-in device library in $build" \
  "(a minute the first time; messages in $build/build.log)"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$build" -j "$(nproc)" --target sc_ready_cgi; } > "$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log"
  echo "serve: the build failed; its messages are in $build/build.log" >&2
  exit 1
fi

port=${PORT:-8080}
www="$build/www"
store=${DEVICE_STORE_DIR:-$build/store}
mkdir -p "$www/cgi-bin" "$store"
# The stand-in reads no store that group or others could write.
[ -n "${DEVICE_STORE_DIR:-}" ] || chmod go-w "$store"
# Where the device serves it, and where this command served it before.
cp "$build/cgi/sc_ready.cgi" "$www/cgi-bin/"
cp "$build/cgi/sc_ready.cgi" "$www/"
. "$top/scripts/lighttpd_conf.sh"
lighttpd_conf "$build/lighttpd.conf" "$www" "$port" "$store"

lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
echo "Serving $www on http://127.0.0.1:$port/ (Ctrl-C stops)"
echo "Device store: $store"
echo "Set a state: echo 5 > $store/.new && mv $store/.new $store/ipc_13_1"
echo "Try: curl -i 'http://127.0.0.1:$port/cgi-bin/sc_ready.cgi?cmd=cgi_SC_ready'"
echo "Each such request prints \"sh: 0: cannot open /usr/sbin/check_sc.sh\" here:"
echo "the SC check script is the device's, and this machine has none."
exec "$lighttpd" -D -f "$build/lighttpd.conf"
