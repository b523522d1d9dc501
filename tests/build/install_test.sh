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
archive=$(find "$root/usr" -name libwebhelpers.a)
[ -n "$archive" ] || fail "no libwebhelpers.a"
# Only the helpers are global in it: nothing else can clash with a name of
# the program that links it.
globals=$("$readelf" -s -W "$archive" 2>/dev/null |
  awk '($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" { print $8 }' | sort | paste -sd ' ')
[ "$globals" = "Count_Process_By_Name Cut_Line_End Escape_Shell_String Get_Random_Number Get_Volume_Count Html_Escape Is_Reserved_Folder Lookup_Share Scsi_To_Disk_Name Space_To_Nbsp Translate_Share_Path" ] ||
  fail "libwebhelpers.a has other global names: $globals"
[ -n "$(find "$root/usr" -path '*/pkgconfig/webhelpers.pc')" ] || fail "no webhelpers.pc"
[ -n "$(find "$root/usr" -path '*/cmake/webhelpers/webhelpers-config.cmake')" ] ||
  fail "no CMake package configuration"
grep -q '^prefix=/usr$' "$(find "$root/usr" -name webhelpers.pc)" ||
  fail "webhelpers.pc does not name the prefix installed to"
[ -z "$(find "$root" -name 'libdevice_standin*')" ] ||
  fail "the stand-in device library was installed unasked"
"$readelf" -d "$program" 2>/dev/null | grep -Eq 'RPATH|RUNPATH' &&
  fail "the installed program still points into the build tree"

# Firmware of any age includes them: they are C89, with the strictest
# compiler the build machine has.
printf '#include <webhelpers/storage_helpers.h>\n#include <webhelpers/text_helpers.h>\nint USB_LES_STATUS = 0;\n' |
  "${CC:-cc}" -std=c89 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only \
    -I "$root/usr/include" -x c - || fail "the installed headers are not C89"

DESTDIR="$root" cmake --install "$build" --prefix /usr --component device_standin >/dev/null
[ -n "$(find "$root/usr" -name libdevice_standin.so)" ] ||
  fail "the device_standin component installs no library"

[ "$failures" -eq 0 ] || exit 1
echo "install layout as documented"
