#!/bin/sh
# Installs a build into a scratch root, as a firmware image is made, and
# checks the layout. Usage: install_test.sh BUILD_DIR READELF
set -u
# Tool output is parsed below.
export LC_ALL=C
build=$1
readelf=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null || fail "install failed"

program="$root/var/www/cgi-bin/sc_ready.cgi"
[ -x "$program" ] || fail "no executable program at /var/www/cgi-bin/sc_ready.cgi"
for header in storage_helpers.h text_helpers.h; do
  [ -f "$root/usr/include/webhelpers/$header" ] || fail "no header $header"
done
[ -n "$(find "$root/usr" -name libwebhelpers.a)" ] || fail "no libwebhelpers.a"
[ -n "$(find "$root/usr" -path '*/pkgconfig/webhelpers.pc')" ] || fail "no webhelpers.pc"
[ -n "$(find "$root/usr" -path '*/cmake/webhelpers/webhelpers-config.cmake')" ] ||
  fail "no CMake package configuration"
grep -q '^prefix=/usr$' "$(find "$root/usr" -name webhelpers.pc)" ||
  fail "webhelpers.pc does not name the prefix installed to"
[ -z "$(find "$root" -name 'libdevice_standin*')" ] ||
  fail "the stand-in device library was installed unasked"
"$readelf" -d "$program" 2>/dev/null | grep -Eq 'RPATH|RUNPATH' &&
  fail "the installed program still points into the build tree"

DESTDIR="$root" cmake --install "$build" --prefix /usr --component device_standin >/dev/null
[ -n "$(find "$root/usr" -name libdevice_standin.so)" ] ||
  fail "the device_standin component installs no library"

[ "$failures" -eq 0 ] || exit 1
echo "install layout as documented"
