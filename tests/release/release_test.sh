#!/bin/bash
# The release as a firmware engineer takes it (scripts/release.sh), for
# the armhf ABI:
#   - what it is given is checked before anything is built: the folders it
#     would write (a shelf holding other files, the checkout itself, /), a
#     device library of the other ABI or of no ARM, a missing one, a time
#     that is no time, a suite name too long, a folder that is no UTF-8,
#     a compiler of the other ABI, an rpath in the compiler's flags;
#   - what was read of the device library is what is linked and named,
#     though the file is replaced, then made a FIFO, as the run builds; an
#     rpath the flags' words do not show (a response file) fails the run;
#   - built with a device library of the test's own (a fixture under a
#     soname of its own, which refers to the program's USB_LES_STATUS as
#     the device's does), it needs that library and nothing of the
#     stand-in, answers with that library's state under qemu-arm, and its
#     manifest and bill of materials name the library by soname and hash;
#   - a CGI library given at two paths gives the same release;
#   - the same commit released in two clones, at paths of different
#     lengths and under different umasks, in a source archive unpacked in
#     another repository, and in a checkout of another user's, is the same
#     byte for byte; its manifest, checksums (every file) and bill of
#     materials (CycloneDX, checked by its own validator) say what it is;
#   - the helper module builds into programs of the web interface: a C
#     program through pkg-config and a C++ one through find_package, each
#     against a host install and against the release (the stand-in's and
#     the device library's), run (the ARM ones under qemu-arm);
#   - the musl triples, released in two clones, are the same byte for
#     byte; they ask for musl's loader, name nothing of glibc's, answer on
#     musl under qemu-arm, and their manifest and bill name musl's packages
#     as the cache holds them; the helper module builds into C and C++
#     programs on musl; a glibc device library for a musl triple is
#     refused before anything is fetched; a musl SDK (its tools and
#     sysroot) releases, and its sysroot is held to musl's libc.so and
#     loader;
#   - a run for one triple says first that the other triple's release goes;
#   - a run that cannot reach the Debian archive, or is killed while it
#     builds or at the swap, leaves the previous release as it was, and
#     nothing git would see.
#
#   release_test.sh HOST_BUILD WORK
#
# The bill of materials' validator comes from npm (tests/release/bom/, its
# versions and hashes locked).
set -u
# Tool output is parsed below.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
host_build=$(realpath "$1")
work=$(mkdir -p "$2" && realpath "$2")
rm -rf "${work:?}"/*
. "$here/../support/release_env.sh"
. "$here/../support/hold.sh"
hold_dir=$work/holds
# The C library's packages: the test command's cache, or the test's own.
release_env "$work"
release_source "$top" "$work"
debs() { find "$XDG_CACHE_HOME" -path '*/bullseye/debs/*' -name "*-armhf-cross_*.deb" | sort; }
. "$here/../support/check.sh"
triple=arm-linux-gnueabihf
libc=/usr/$triple
qemu=(qemu-arm -L "$libc")

# The project's version as CMakeLists.txt gives it, and the names it gives.
version=$(sed -n 's/^project(sc_ready_cgi VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
tarball=sc_ready_cgi-$version-$triple.tar.gz
bom=sc_ready_cgi-$version.cdx.json
sha() { sha256sum < "$1" | cut -d' ' -f1; }

# The bill of materials' own validator, and what a bill lists, a line each:
# TYPE NAME VERSION SHA256 (- where it has none), tools and commit last.
mkdir -p "$work/bom-check"
cp "$here/bom/package.json" "$here/bom/package-lock.json" "$here/bom/validate.js" "$work/bom-check/"
(cd "$work/bom-check" && npm ci --omit=optional --ignore-scripts --no-audit --no-fund) \
  > "$work/bom-check.log" 2>&1 || cat "$work/bom-check.log"
validate_bom() { (cd "$work/bom-check" && node validate.js "$1"); }
bom_lists() {
  python3 - "$1" <<'PY'
import json, sys
bom = json.load(open(sys.argv[1]))
for c in bom["components"]:
    h = c.get("hashes", [{}])[0].get("content", "-")
    print(c["type"], c["name"], c.get("version", "-"), h, c.get("description", ""))
for t in bom["metadata"]["tools"]["components"]:
    print("tool", t["name"], t["version"])
m = bom["metadata"]["component"]
print("project", m["name"], m["version"],
      " ".join(c["uid"] for c in m.get("pedigree", {}).get("commits", [])) or "-")
PY
}

. "$here/../support/answer.sh"
ask_program() {  # ask_program PROGRAM LIBRARY-DIR
  env -i REQUEST_METHOD=GET QUERY_STRING=cmd=cgi_SC_ready PATH=/usr/bin:/bin \
    LD_LIBRARY_PATH="$2" DEVICE_STORE_DIR="$work/store" "${qemu[@]}" "$1" < /dev/null 2>/dev/null
}
mkdir -p "$work/store"
# The stand-in reads no store that group or others could write.
chmod go-w "$work/store"
echo 9 > "$work/store/ipc_13_1"
echo 1 > "$work/store/dev_channel"

# Device libraries of the test's own: the fixture for each ABI, and one
# for the build machine.
fixture=$work/fixture
mkdir -p "$fixture" "$fixture/armel" "$fixture/x86"
for cc in $triple-gcc:$fixture arm-linux-gnueabi-gcc:$fixture/armel cc:$fixture/x86; do
  ${cc%%:*} -shared -fPIC -O2 -Wl,-soname,libdevfixture.so.1 \
    -o "${cc#*:}/libdevfixture.so.1" "$top/tests/fixtures/device_library/device_fixture.c"
  ln -s libdevfixture.so.1 "${cc#*:}/libdevfixture.so"
done
# The same for a big-endian ARM (BE8), which is no armhf; a GNU ld script
# naming the armel one; a thin archive of an armel object.
mkdir -p "$fixture/be" "$fixture/script" "$fixture/thin" "$fixture/lacking" "$fixture/glibc"
# A device library that calls into glibc, as a device's does.
printf '%s\n' '#include <stdlib.h>' \
  'int LIB_Get_IPC_int(int g, int i, int *v) { (void)g; (void)i; *v = atoi("1"); return 0; }' \
  'int LIB_Clean_End_Character(char *s) { (void)s; return 0; }' \
  'int LIB_Get_DEV_Channel(void) { return 1; }' |
  $triple-gcc -x c -shared -fPIC -o "$fixture/glibc/libdevice.so" -
# A library that defines the program's call alone, not the helper module's.
echo 'int LIB_Get_IPC_int(int g, int i, int *v) { (void)g; (void)i; *v = 1; return 0; }' |
  $triple-gcc -x c -shared -fPIC -o "$fixture/lacking/libdevice.so" -
$triple-gcc -mbig-endian -shared -nostdlib -fPIC -o "$fixture/be/libdevfixture.so" \
  "$top/tests/fixtures/device_library/device_fixture.c"
echo "INPUT($fixture/armel/libdevfixture.so.1)" > "$fixture/script/libdevice.so"
arm-linux-gnueabi-gcc -c -fPIC -o "$fixture/thin/fixture.o" "$top/tests/fixtures/device_library/device_fixture.c"
(cd "$fixture/thin" && $triple-ar rcT libcgic.a fixture.o)

echo "== what a release is given, checked before anything is built"
git clone -q "$source" "$work/given"
listing() { (cd "$1" && find . -path ./.git -prune -o -print | sort && git status --porcelain 2>/dev/null); }
# refused WHAT MESSAGE VAR=VALUE... [-- TRIPLE...]: the run from the clone
# fails with MESSAGE, having built nothing and touched nothing.
refused() {
  local what=$1 message=$2 out rc before
  shift 2
  local vars=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; args=("$@"); }
  before=$(listing "$work/given"; listing "$work/shelf")
  out=$(cd "$work/given" && env RELEASE_WORK="$work/given-work" "${vars[@]}" \
    ./scripts/release.sh "${args[@]}" 2>&1)
  rc=$?
  check "$what: refused" 1 "$rc"
  check "$what: says why" "release: $message" "$(echo "$out" | tail -n 1)"
  check "$what: nothing built" "" "$(grep -e '^== apt' -e '^== build' "$work/given-work/release.log" 2>/dev/null)"
  check "$what: nothing touched" "$before" "$(listing "$work/given"; listing "$work/shelf")"
}
mkdir -p "$work/shelf/releases"
echo "a release of 2025" > "$work/shelf/releases/notes.txt"
echo "not ours" > "$work/shelf/releases/old.tar.gz"
echo "work in progress" > "$work/given/uncommitted.txt"
refused "a shelf with other files" \
  "RELEASE_DIST=$work/shelf/releases holds what no release of this script made, so nothing there is touched: notes.txt; old.tar.gz. Name a missing or empty folder, or one that holds such a release." \
  RELEASE_DIST="$work/shelf/releases"
refused "the checkout" \
  "RELEASE_DIST=$work/given is the source checkout or holds it: nothing there is touched" \
  RELEASE_DIST="$work/given"
refused "a folder holding the checkout" \
  "RELEASE_DIST=$work is the source checkout or holds it: nothing there is touched" \
  RELEASE_DIST="$work"
refused "/" "RELEASE_DIST=/ is the source checkout or holds it: nothing there is touched" \
  RELEASE_DIST=/
refused "an armhf library for armel" \
  "DEVICE_LIBRARY=$fixture/libdevfixture.so is a 32-bit ARM EABI5 hard-float shared object, not a library of arm-linux-gnueabi: 32-bit ARM, little-endian, EABI5, soft-float (armel), a shared object or archive" \
  DEVICE_LIBRARY="$fixture/libdevfixture.so" -- arm-linux-gnueabi
refused "an armel library for armhf" \
  "DEVICE_LIBRARY_ARMHF=$fixture/armel/libdevfixture.so is a 32-bit ARM EABI5 soft-float shared object, not a library of arm-linux-gnueabihf: 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  DEVICE_LIBRARY_ARMEL="$fixture/armel/libdevfixture.so" DEVICE_LIBRARY_ARMHF="$fixture/armel/libdevfixture.so"
refused "an x86 library" \
  "DEVICE_LIBRARY=$fixture/x86/libdevfixture.so is an $(readelf -h "$fixture/x86/libdevfixture.so" | sed -n 's/^ *Class: *//p') $(readelf -h "$fixture/x86/libdevfixture.so" | sed -n 's/^ *Machine: *//p') shared object, not a library of $triple: 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  DEVICE_LIBRARY="$fixture/x86/libdevfixture.so" -- $triple
refused "a device library that lacks what is called" \
  "DEVICE_LIBRARY=$fixture/lacking/libdevice.so defines no LIB_Get_DEV_Channel nor LIB_Clean_End_Character, which the program and the helper module call: is it the device's support library?" \
  DEVICE_LIBRARY="$fixture/lacking/libdevice.so" -- $triple
refused "a sysroot that is not there" "CROSS_SYSROOT=$work/sdk-nonesuch: no such folder" \
  CROSS_SYSROOT="$work/sdk-nonesuch" -- $triple
refused "a missing library" "DEVICE_LIBRARY=$fixture/libnone.so: no such file" \
  DEVICE_LIBRARY="$fixture/libnone.so" -- $triple
refused "a relative path to nothing" \
  "DEVICE_LIBRARY=sdk/libdevice.so: no such file (a relative path, from $work/given)" \
  DEVICE_LIBRARY=sdk/libdevice.so -- $triple
refused "a name the linker cannot find" \
  "DEVICE_LIBRARY=nonesuch: the $triple linker finds no libnonesuch.so nor libnonesuch.a on its library path" \
  DEVICE_LIBRARY=nonesuch -- $triple
refused "one library for two ABIs" \
  "DEVICE_LIBRARY is a library of one ABI: name its triple, or give DEVICE_LIBRARY_ARMEL and DEVICE_LIBRARY_ARMHF" \
  DEVICE_LIBRARY="$fixture/libdevfixture.so"
refused "a big-endian ARM library" \
  "DEVICE_LIBRARY=$fixture/be/libdevfixture.so is a 32-bit ARM EABI5 big-endian hard-float shared object, not a library of $triple: 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  DEVICE_LIBRARY="$fixture/be/libdevfixture.so" -- $triple
refused "an ld script naming an armel library" \
  "DEVICE_LIBRARY=$fixture/script/libdevice.so ($fixture/armel/libdevfixture.so.1) is a 32-bit ARM EABI5 soft-float shared object, not a library of $triple: 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  DEVICE_LIBRARY="$fixture/script/libdevice.so" -- $triple
refused "the same through a name and LDFLAGS" \
  "DEVICE_LIBRARY=device ($fixture/armel/libdevfixture.so.1) is a 32-bit ARM EABI5 soft-float shared object, not a library of $triple: 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  DEVICE_LIBRARY=device LDFLAGS="-L$fixture/script" -- $triple
refused "a thin archive of an armel object" \
  "CGI_LIBRARY=$fixture/thin/libcgic.a is a thin archive of 32-bit ARM EABI5 soft-float objects, not a library of $triple: 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  CGI_LIBRARY="$fixture/thin/libcgic.a" -- $triple
for date in 09 0100; do
  refused "SOURCE_DATE_EPOCH=$date, with a leading zero" \
    "SOURCE_DATE_EPOCH=$date is not a time the release can carry: seconds since 1970 in decimal digits, no leading zero, at most 8589934591" \
    SOURCE_DATE_EPOCH=$date -- $triple
done
refused "a time past the largest ustar time" \
  "SOURCE_DATE_EPOCH=8589934592 is not a time the release can carry: seconds since 1970 in decimal digits, no leading zero, at most 8589934591" \
  SOURCE_DATE_EPOCH=8589934592 -- $triple
refused "a suite name longer than any" \
  "RELEASE_SUITES=$(printf 's%.0s' $(seq 300)) holds '$(printf 's%.0s' $(seq 300))', which is no suite name (letters, digits, '.', '+', '_' and '-', as bullseye, at most 64)" \
  RELEASE_SUITES="$(printf 's%.0s' $(seq 300))" -- $triple
refused "a RELEASE_WORK that is no UTF-8" \
  "RELEASE_WORK=$work/w$(printf '\\udcff') is not UTF-8 text" \
  RELEASE_WORK="$work/w$(printf '\377')" -- $triple
refused "the compiler of the other ABI" \
  "the $triple compiler /usr/bin/arm-linux-gnueabi-gcc makes 32-bit ARM EABI5 soft-float code, not 32-bit ARM, little-endian, EABI5, hard-float (armhf), a shared object or archive" \
  CROSS_PREFIX=arm-linux-gnueabi- -- $triple
refused "an rpath in the compiler's flags" \
  "COMPILER_FLAGS=-O2 -Wl,-rpath,/opt/lib gives the program an rpath (-Wl,-rpath,/opt/lib), which the release does not keep" \
  COMPILER_FLAGS="-O2 -Wl,-rpath,/opt/lib" -- $triple
refused "a glibc device library for a musl device, before anything is fetched" \
  "DEVICE_LIBRARY=$fixture/glibc/libdevice.so is built for glibc (it needs libc.so.6), not for musl, the C library of arm-linux-musleabihf: give the device library of its musl SDK" \
  DEVICE_LIBRARY="$fixture/glibc/libdevice.so" -- arm-linux-musleabihf
refused "a time that is no count of seconds" \
  "SOURCE_DATE_EPOCH=2026-12-19 is not a time the release can carry: seconds since 1970 in decimal digits, no leading zero, at most 8589934591" \
  SOURCE_DATE_EPOCH=2026-12-19 -- $triple
rm -f "$work/given/uncommitted.txt"

echo "== a release with the device's own library"
DEVICE_LIBRARY=$fixture/libdevfixture.so RELEASE_DIST=$work/device-dist \
  RELEASE_WORK=$work/device-build "$top/scripts/release.sh" $triple > "$work/device.out" 2>&1
check "released with DEVICE_LIBRARY" 0 $?
tree=$work/device-dist/$triple
program=$tree/var/www/cgi-bin/sc_ready.cgi
needed=$($triple-readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')
check "the program needs the device's library" "ld-linux-armhf.so.3 libc.so.6 libdevfixture.so.1" "$needed"
check "no stand-in in the release" "" "$(cd "$tree" && find . -name 'libdevice_standin*')"
check "the answer is the device library's" "$(answer 4242)" \
  "$(ask_program "$program" "$fixture")"
check "the manifest names the device's library by soname and hash" \
  "  device library: libdevfixture.so.1, sha256 $(sha "$fixture/libdevfixture.so.1"), the device's own" \
  "$(grep '^  device library:' "$work/device-dist/MANIFEST")"
check "so does the bill of materials" \
  "library libdevfixture.so.1 - $(sha "$fixture/libdevfixture.so.1") the device's own support library: linked, not shipped; the device has it" \
  "$(bom_lists "$work/device-dist/$bom" | grep ' libdevfixture')"
check "neither names a path of the build machine" "" \
  "$(grep -l -e "$work" -e "$top" "$work/device-dist/MANIFEST" "$work/device-dist/$bom")"
check "the pkg-config file names it" "Libs: -L\${libdir} -lwebhelpers -ldevfixture" \
  "$(grep '^Libs:' "$tree/usr/lib/pkgconfig/webhelpers.pc")"
check "no stand-in note" "" "$(grep NOTE "$work/device.out")"

echo "== what was read is what is linked and named: the device library replaced, then a FIFO, as the run builds"
mkdir -p "$work/moving"
cp "$fixture/libdevfixture.so.1" "$work/moving/libdevice.so"
read_sha=$(sha "$work/moving/libdevice.so")
hold_start moving -P "$work/moving-build/$triple" -e trace=close -e inject=close:signal=SIGSTOP:when=1 -- \
  env DEVICE_LIBRARY="$work/moving/libdevice.so" RELEASE_DIST="$work/moving-dist" \
  RELEASE_WORK="$work/moving-build" "$top/scripts/release.sh" $triple
hold_wait moving "the device library replaced as the run configures"
cp "$fixture/lacking/libdevice.so" "$work/moving/libdevice.so"
rm "$work/moving/libdevice.so"
mkfifo "$work/moving/libdevice.so"
hold_go moving
hold_end moving
check "released, though the library became a FIFO" 0 "$held_rc"
check "the manifest names the library as it was read" \
  "  device library: libdevfixture.so.1, sha256 $read_sha, the device's own" \
  "$(grep '^  device library:' "$work/moving-dist/MANIFEST")"
check "the program needs the library read" "ld-linux-armhf.so.3 libc.so.6 libdevfixture.so.1" \
  "$($triple-readelf -d "$work/moving-dist/$triple/var/www/cgi-bin/sc_ready.cgi" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')"

echo "== an rpath the flags' words do not show, from a linker response file"
echo "-rpath=/opt/lib" > "$work/link.rsp"
LDFLAGS="-Wl,@$work/link.rsp" RELEASE_DIST=$work/rsp-dist RELEASE_WORK=$work/rsp-build \
  "$top/scripts/release.sh" $triple > "$work/rsp.out" 2>&1
check "the run fails" 1 $?
check "it names the program and the rpath" \
  "release: the $triple build gave sc_ready.cgi an rpath (/opt/lib), from COMPILER_FLAGS or LDFLAGS (a response file too), which the release does not keep: the device finds its libraries on its library path (-Wl,-rpath-link is for the link alone)" \
  "$(tail -n 1 "$work/rsp.out")"
check "nothing was published" "" "$(ls -A "$work/rsp-dist" 2>/dev/null)"

echo "== a CGI library given at two paths"
# Ours, as a CGI library of one archive with its main.
mkdir -p "$work/cgi-objects" "$work/cgi-a" "$work/cgi-b/at/a/longer/path"
(cd "$work/cgi-objects" &&
  for a in "$work/device-build/$triple/standin/cgi_library/"*.a; do $triple-ar x "$a"; done &&
  $triple-ar rcsD "$work/cgi-a/libcgic.a" ./*.o)
cp "$work/cgi-a/libcgic.a" "$work/cgi-b/at/a/longer/path/"
cgi_release() {  # cgi_release a|b
  CGI_LIBRARY=$(find "$work/cgi-$1" -name libcgic.a) RELEASE_DIST=$work/cgi-dist-$1 \
    RELEASE_WORK=$work/cgi-build-$1 "$top/scripts/release.sh" $triple > "$work/cgi-$1.out" 2>&1
}
cgi_release a & first=$!
cgi_release b
check "released with CGI_LIBRARY at one path" 0 $?
wait "$first"
check "released with CGI_LIBRARY at another" 0 $?
check "the two releases are the same" "" "$(diff -r "$work/cgi-dist-a" "$work/cgi-dist-b" 2>&1)"
check "the manifest names it by name and hash" \
  "  CGI library: libcgic.a, an archive, sha256 $(sha "$work/cgi-a/libcgic.a"), given" \
  "$(grep '^  CGI library:' "$work/cgi-dist-a/MANIFEST")"

echo "== what the linker takes: a name through LDFLAGS, an ld script, a thin archive"
# The SDK's libdevice.so is a GNU ld script naming the real file; the CGI
# library is a thin archive of the objects of ours; the build folder lies
# inside the checkout.
mkdir -p "$work/sdk" "$work/thin"
cp "$fixture/libdevfixture.so.1" "$work/sdk/"
echo "INPUT(libdevfixture.so.1)" > "$work/sdk/libdevice.so"
(cd "$work/thin" && $triple-ar rcsT libcgic.a "$work"/cgi-objects/*.o)
(cd "$work/given" && DEVICE_LIBRARY=device LDFLAGS="-L$work/sdk" CGI_LIBRARY=$work/thin/libcgic.a \
  RELEASE_DIST=$work/linker-dist RELEASE_WORK=$work/given/build-here ./scripts/release.sh $triple) \
  > "$work/linker.out" 2>&1
check "released" 0 $?
program=$work/linker-dist/$triple/var/www/cgi-bin/sc_ready.cgi
check "the program needs the file the script names" "ld-linux-armhf.so.3 libc.so.6 libdevfixture.so.1" \
  "$($triple-readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')"
check "it answers with that library's state" "$(answer 4242)" "$(ask_program "$program" "$fixture")"
check "the manifest names the file the script names" \
  "  device library: libdevfixture.so.1, sha256 $(sha "$work/sdk/libdevfixture.so.1"), the device's own" \
  "$(grep '^  device library:' "$work/linker-dist/MANIFEST")"
check "and each object of the thin archive" \
  "  CGI library: $(for o in "$work"/cgi-objects/*.o; do printf '%s, an object, sha256 %s; ' "${o##*/}" "$(sha "$o")"; done | sed 's/; $//'), given" \
  "$(grep '^  CGI library:' "$work/linker-dist/MANIFEST")"
check "a build folder inside the checkout is no change of it" "commit: $(git -C "$work/given" rev-parse HEAD)" \
  "$(grep '^commit:' "$work/linker-dist/MANIFEST")"
check "git sees nothing of it" "" "$(git -C "$work/given" status --porcelain)"

echo "== a release folder with a name SHA256SUMS cannot hold, and a refused run's log"
mkdir -p "$work/shelf/newline"
cp -a "$work/linker-dist/." "$work/shelf/newline/"
echo "not ours" > "$work/shelf/newline/MANIFEST
notes.txt"
# The work folder of the device library's release, whose log stays.
log_before=$(readlink "$work/device-build/release.log"; cat "$work/device-build/release.log")
refused "a file named MANIFEST, a line end and more" \
  "RELEASE_DIST=$work/shelf/newline holds what no release of this script made, so nothing there is touched: 'MANIFEST\\nnotes.txt' (not in its SHA256SUMS). Name a missing or empty folder, or one that holds such a release." \
  RELEASE_DIST="$work/shelf/newline" RELEASE_WORK="$work/device-build" -- $triple
check "the refused run left the previous run's log as it was" "$log_before" \
  "$(readlink "$work/device-build/release.log"; cat "$work/device-build/release.log")"
check "its own log is a new file that says why" 1 \
  "$(grep -l "^release: RELEASE_DIST=$work/shelf/newline holds" "$work"/device-build/logs/*.log | wc -l)"

echo "== a device file of each ABI, against the variables"
printf '# An armel device: its library beside this file.\ntriple = "arm-linux-gnueabi"\ndevice_library = "armel/libdevfixture.so"\n' \
  > "$fixture/armel.toml"
printf 'triple = "%s"\ndevice_library = "%s"\ndebian_suite = "bullseye"\n' "$triple" \
  "$fixture/libdevfixture.so" > "$fixture/armhf.toml"
(cd "$work/given" && DEVICE_LIBRARY_ARMEL=$fixture/armel/libdevfixture.so \
  DEVICE_LIBRARY_ARMHF=$fixture/libdevfixture.so RELEASE_DIST=$work/vars-dist \
  RELEASE_WORK=$work/vars-build ./scripts/release.sh) > "$work/vars.out" 2>&1 & first=$!
(cd "$work/given" && RELEASE_DIST=$work/files-dist RELEASE_WORK=$work/files-build \
  ./scripts/release.sh --device "$fixture/armel.toml" --device "$fixture/armhf.toml") > "$work/files.out" 2>&1
check "released from device files" 0 $?
wait "$first"
check "released from the variables" 0 $?
check "the two releases are the same" "" "$(diff -r "$work/vars-dist" "$work/files-dist" 2>&1)"
check "--help says how it is used" "usage: release.sh [--device FILE]... [TRIPLE...]" \
  "$("$top/scripts/release.sh" --help | grep '^usage:')"
# The variables are the second column of the manual's table of inputs:
# | `key` | `NAME`, `NAME` | or |  | `NAME` |.
# shellcheck disable=SC2016
check "--help names every variable the manual documents" "" \
  "$(grep '^| \(`[a-z_]*`\)\{0,1\} | `[A-Z]' "$top/docs/release.md" | cut -d'|' -f3 | grep -o '`[A-Z][A-Z_]*`' | tr -d '`' | sort -u |
     while read -r var; do "$top/scripts/release.sh" --help | grep -q "$var" || echo "$var"; done)"

echo "== the same commit, released in two clones"
one=$work/a
two=$work/a-checkout-at-a-much-longer-path/b
mkdir -p "$(dirname "$two")"
git clone -q "$source" "$one" && git clone -q "$source" "$two"
# One: both ABIs under umask 077, then armhf alone; two: armhf alone.
(umask 077 && cd "$one" && ./scripts/release.sh) > "$one.both.out" 2>&1 & first=$!
# The second with the build variables of a caller's environment, which
# the release does not take.
(umask 022 && cd "$two" && CXXFLAGS=-marm CFLAGS=-O0 CPPFLAGS=-DNDEBUG=0 CC=clang MAKEFLAGS=-j1 \
  ./scripts/release.sh $triple) > "$two.out" 2>&1
check "second release built, with CXXFLAGS, CFLAGS, CPPFLAGS, CC and MAKEFLAGS set" 0 $?
wait "$first"
check "first release built, both ABIs under umask 077" 0 $?
check "under umask 077, folders 0755 and files 0644 or 0755" "" \
  "$(find "$one/dist" \( -type d ! -perm 0755 \) -o \( -type f ! -perm 0644 ! -perm 0755 \))"
(umask 022 && cd "$one" && ./scripts/release.sh $triple) > "$one.out" 2>&1
check "armhf alone released after both" 0 $?
check "it says first that the armel release goes" \
  "release: NOTE: $one/dist holds the arm-linux-gnueabi release, which goes: this run makes $triple alone (name both triples to keep both)" \
  "$(head -n 1 "$one.out")"
check "the release is armhf's alone" "MANIFEST SHA256SUMS $triple $tarball $bom" \
  "$(cd "$one/dist" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')"
check "its manifest names no armel" "" "$(grep 'arm-linux-gnueabi[^h]' "$one/dist/MANIFEST")"
check "the two dist/ are the same, whatever the caller's build variables" "" "$(diff -r "$one/dist" "$two/dist" 2>&1)"
if [ "$(id -u)" -eq 0 ]; then
  (cd "$two" && RELEASE_DIST=$work/offline-dist RELEASE_WORK=$work/offline-build \
    unshare -n ./scripts/release.sh $triple) > "$work/offline.out" 2>&1
  check "with the network cut, released from the cache" 0 $?
  check "and the same bytes" "" "$(diff -r "$one/dist" "$work/offline-dist" 2>&1)"
else
  echo "(a release with the network cut: not tried, the test does not run as root)"
fi
check "the tarball's name carries the version" "$tarball" \
  "$(cd "$one/dist" && ls -- *.tar.gz)"
check "the two tarballs are the same" 0 \
  "$(cmp -s "$one/dist/$tarball" "$two/dist/$tarball"; echo $?)"
check "members in name order, owner 0, modes 755/644, one time" "" \
  "$(tar -tvzf "$one/dist/$tarball" | awk -v t="$(date -u -d "@$(git -C "$one" log -1 --format=%ct)" '+%Y-%m-%d %H:%M')" \
    '{ n[NR] = $6 } $2 != "0/0" || ($1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/) || $4 " " $5 != t { print }
     END { for (i = 2; i <= NR; i++) if (n[i] < n[i - 1]) print "order:", n[i] }')"
check "gzip without a name or time" "00000000" \
  "$(od -An -tx1 -j4 -N4 "$one/dist/$tarball" | tr -d ' ')"
check "the checksums check" 0 "$(cd "$one/dist" && sha256sum -c --quiet SHA256SUMS >/dev/null; echo $?)"
check "the checksums name every other file of the release" \
  "$(cd "$one/dist" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)" \
  "$(sed 's/^[0-9a-f]*  //' "$one/dist/SHA256SUMS")"
mkdir -p "$work/unpacked"
tar -C "$work/unpacked" -xzf "$one/dist/$tarball"
check "every file of the unpacked tarball checks against them" "" \
  "$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort |
     awk 'NR == FNR { sub(/^[0-9a-f]+  /, ""); listed[$0] = 1; next } !($0 in listed)' "$one/dist/SHA256SUMS" -
     grep "  $triple/" "$one/dist/SHA256SUMS" | sha256sum -c --quiet --strict 2>&1)"
check "the bill of materials passes CycloneDX's validator" valid "$(validate_bom "$one/dist/$bom")"
lists=$(bom_lists "$one/dist/$bom")
for file in var/www/cgi-bin/sc_ready.cgi usr/lib/libwebhelpers.a usr/include/webhelpers/storage_helpers.h \
    usr/include/webhelpers/text_helpers.h usr/lib/pkgconfig/webhelpers.pc \
    usr/lib/cmake/webhelpers/webhelpers-config.cmake usr/lib/libdevice_standin.so; do
  check "the bill of materials lists $file with its hash" 1 \
    "$(echo "$lists" | grep -c "^[a-z]* ${file##*/} [^ ]* $(sha "$one/dist/$triple/$file") ")"
done
check "it says the device library linked is the stand-in" 1 \
  "$(echo "$lists" | grep -c "^library libdevice_standin.so - $(sha "$one/build/release/$triple/standin/device_library/libdevice_standin.so") the stand-in")"
check "it lists the CGI library linked" 2 \
  "$(echo "$lists" | grep -c "^library libcgi_library[_a-z]*.a - [0-9a-f]\{64\} our CGI library")"
for deb in $(debs); do
  check "it lists $(basename "$deb")" 1 \
    "$(echo "$lists" | grep -c "^library $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) $(sha "$deb") ")"
done
check "it lists the compiler, linker and archiver" \
  "tool $triple-g++ $($triple-g++ -dumpfullversion)
tool $triple-ld $($triple-ld --version | head -n 1 | sed 's/.* //')
tool $triple-ar $($triple-ar --version | head -n 1 | sed 's/.* //')" "$(echo "$lists" | grep '^tool')"
check "it names the project's version and commit" \
  "project sc_ready_cgi $version $(git -C "$one" rev-parse HEAD)" "$(echo "$lists" | grep '^project')"
check "it is covered by the checksums" 1 "$(grep -c "  $bom$" "$one/dist/SHA256SUMS")"
# What a vulnerability scanner looks for, against the packages' own words.
deb=$(debs | grep '/libc6-armhf-cross_')
glibc=$(dpkg-deb -f "$deb" Built-Using | sed -n 's/.*glibc (= \([^)]*\)).*/\1/p')
libgcc_package=$(dpkg -S "$($triple-gcc -print-libgcc-file-name)" | cut -d: -f1)
check "it names glibc by purl and CPE, its version the packages' Built-Using" \
  "glibc $glibc pkg:deb/debian/glibc@$glibc?distro=debian-11 cpe:2.3:a:gnu:glibc:${glibc%-*}:*:*:*:*:*:*:* LGPL-2.1-or-later" \
  "$(python3 - "$one/dist/$bom" <<'PY'
import json, sys
for c in json.load(open(sys.argv[1]))["components"]:
    if c["name"] == "glibc":
        print(c["name"], c["version"], c["purl"], c["cpe"], c["licenses"][0]["license"]["id"])
PY
)"
check "it names libgcc, the compiler's, as what the program links in" \
  "libgcc $($triple-gcc -dumpfullversion) pkg:deb/debian/$libgcc_package@$(dpkg-query -W -f '${Version}' "$libgcc_package")?arch=all&distro=debian-12 cpe:2.3:a:gnu:gcc:$($triple-gcc -dumpfullversion):*:*:*:*:*:*:* GPL-3.0-or-later WITH GCC-exception-3.1 needed" \
  "$(python3 - "$one/dist/$bom" "$triple" <<'PY'
import json, sys
bom = json.load(open(sys.argv[1]))
needs = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
for c in bom["components"]:
    if c["name"] == "libgcc":
        needed = c["bom-ref"] in needs[sys.argv[2] + "/var/www/cgi-bin/sc_ready.cgi"]
        print(c["name"], c["version"], c["purl"], c["cpe"], c["licenses"][0]["expression"],
              "needed" if needed else "not needed")
PY
)"
check "it names glibc's start-up objects the program links in, as its own map does" \
  "$(sed -n 's|^LOAD /.*/libc/usr/.*/lib/\([A-Za-z0-9]*crt[0-9a-z]*\.o\)$|\1|p' "$one/build/release/$triple/cgi/link.map" | sort | paste -sd ' ')" \
  "$(python3 - "$one/dist/$bom" "$triple" <<'PY'
import json, sys
bom = json.load(open(sys.argv[1]))
needs = {d["ref"]: d["dependsOn"] for d in bom["dependencies"]}
program = needs[sys.argv[2] + "/var/www/cgi-bin/sc_ready.cgi"]
print(" ".join(sorted(c["name"] for c in bom["components"]
                      if c.get("group") == "glibc" and c["bom-ref"] in program
                      and c["name"].endswith(".o"))))
PY
)"
check "every Debian package has its distro, and every third-party component a license; ours none" \
  "checked" "$(python3 - "$one/dist/$bom" <<'PY'
import json, re, sys
for c in json.load(open(sys.argv[1]))["components"]:
    purl, licensed = c.get("purl", ""), bool(c.get("licenses"))
    # The trees' files and the libraries linked are the project's own.
    ours = re.match(r"[^/]+/(var|usr|linked)/", c["bom-ref"]) is not None
    if purl.startswith("pkg:deb/") and "distro=debian-" not in purl:
        print("no distro:", c["bom-ref"])
    if ours == licensed:
        print("license:", c["bom-ref"], c.get("licenses"))
print("checked")
PY
)"
check "each phase says its time, in order" "check fetch configure build install package verify publish" \
  "$(sed -n 's/^release: \([a-z]*\) *[0-9]*\.[0-9] s$/\1/p' "$one.out" | paste -sd ' ')"
manifest=$one/dist/MANIFEST
check "the manifest names the version and the commit" \
  "version: $version
commit: $(git -C "$one" rev-parse HEAD)" "$(grep -e '^version:' -e '^commit:' "$manifest")"
check "the manifest names the C library" "C library: glibc 2.31, Debian bullseye" \
  "$(grep '^C library:' "$manifest")"
for deb in $(debs); do
  check "the manifest has $(basename "$deb")" 1 "$(grep -c "^  $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) sha256 $(sha256sum < "$deb" | cut -d' ' -f1)$" "$manifest")"
done
# Each tool by the path that ran, its package and version, as dpkg says.
tool_line() {  # tool_line ROLE COMMAND REAL-PATH
  local package
  package=$(dpkg -S "$3" | cut -d: -f1)
  echo "  $1: $("$2" --version | head -n 1); $3, of $package $(dpkg-query -W -f '${Version}' "$package")"
}
check "the manifest names the compiler, linker and archiver, each by the path that ran" \
  "$(tool_line compiler "$triple-g++" "$(realpath "$(command -v "$triple-g++")")")
$(tool_line linker "$triple-ld" "$(realpath "$($triple-gcc -print-prog-name=ld)")")
$(tool_line archiver "$triple-ar" "$(realpath "$(command -v "$triple-ar")")")" \
  "$(grep -e '^  compiler:' -e '^  linker:' -e '^  archiver:' "$manifest")"
check "the manifest says what the program needs, and its loader" \
  "    $triple/var/www/cgi-bin/sc_ready.cgi: $(wc -c < "$one/dist/$triple/var/www/cgi-bin/sc_ready.cgi") bytes, interpreter $($triple-readelf -l "$one/dist/$triple/var/www/cgi-bin/sc_ready.cgi" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p'), needs libdevice_standin.so libc.so.6 ld-linux-armhf.so.3 GLIBC_2.4" \
  "$(grep "sc_ready.cgi:" "$manifest")"
check "the manifest says it is the stand-in's" \
  "  device library: libdevice_standin.so, sha256 $(sha "$one/build/release/$triple/standin/device_library/libdevice_standin.so"), the stand-in: for emulated devices and tests only; a device image needs a release built with the device's library" \
  "$(grep '^  device library:' "$manifest")"
check "the script says so last" 1 "$(tail -n 3 "$one.out" | grep -c 'stand-in device library, for emulated')"
check "the stand-in release answers" "$(answer 9)" \
  "$(ask_program "$one/dist/$triple/var/www/cgi-bin/sc_ready.cgi" "$one/dist/$triple/usr/lib")"

echo "== the same commit from a source archive in another repository, and another user's checkout"
outer=$work/outer
mkdir -p "$outer/src"
git -C "$outer" init -q
echo "another project" > "$outer/README"
git -C "$outer" add README
GIT_COMMITTER_DATE=2001-01-01T00:00:00Z git -C "$outer" -c user.name=other -c user.email=other@example.org \
  commit -q -m other --date=2001-01-01T00:00:00Z
git -C "$one" archive HEAD | tar -x -C "$outer/src"
(cd "$outer/src" && ./scripts/release.sh $triple) > "$outer.out" 2>&1
check "released from the source archive" 0 $?
check "its manifest names the archive's commit, not the repository's" \
  "commit: $(git -C "$one" rev-parse HEAD) (as git archive recorded it)" \
  "$(grep '^commit:' "$outer/src/dist/MANIFEST")"
check "its files are the project's" "" \
  "$(diff -r "$one/dist/$triple" "$outer/src/dist/$triple" 2>&1; cmp "$one/dist/$tarball" "$outer/src/dist/$tarball" 2>&1)"
if [ "$(id -u)" -eq 0 ]; then
  theirs=$work/theirs
  git clone -q "$source" "$theirs"
  chown -R nobody:nogroup "$theirs"
  (cd "$theirs" && ./scripts/release.sh $triple) > "$theirs.refused.out" 2>&1
  check "into another user's checkout: refused" 1 $?
  check "into another user's checkout: it says why" \
    "release: RELEASE_DIST=$theirs/dist: $theirs is nobody's, so another user could put what they like in its place: name a folder on a path only you and root can change" \
    "$(tail -n 1 "$theirs.refused.out")"
  (cd "$theirs" && RELEASE_DIST=$work/theirs-dist RELEASE_WORK=$work/theirs-work \
    ./scripts/release.sh $triple) > "$theirs.out" 2>&1
  check "released from another user's checkout" 0 $?
  check "its manifest names the commit" "commit: $(git -C "$one" rev-parse HEAD)" \
    "$(grep '^commit:' "$work/theirs-dist/MANIFEST")"
  check "its release is the project's" "" "$(diff -r "$one/dist" "$work/theirs-dist" 2>&1)"
else
  echo "(another user's checkout: not tried, the test does not run as root)"
fi

echo "== programs built on the helper module"
host_root=$work/host-root
for component in development device_standin; do
  DESTDIR=$host_root cmake --install "$host_build" --prefix /usr --component "$component" > /dev/null
done
arm_root=$one/dist/$triple
# consumers ROOT CC CMAKE-ARGS...: leaves $work/<name>-{c,cxx}, <name>
# the root's (the device release's: <triple>-device); LDFLAGS goes to
# CMake's link.
build_consumers() {
  local root=$1 cc=$2 name
  name=$(basename "$root")
  [ "$root" = "${device_root:-}" ] && name=$name-device
  shift 2
  # shellcheck disable=SC2046
  $cc "$top/tests/package/consumer.c" -o "$work/$name-c" \
    $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig pkg-config --cflags --libs webhelpers) \
    > "$work/$name-c.log" 2>&1 || cat "$work/$name-c.log"
  if cmake -S "$top/tests/package/cmake_consumer" -B "$work/$name-cmake" \
       -DCMAKE_FIND_ROOT_PATH="$root" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
       -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" "$@" \
       > "$work/$name-cxx.log" 2>&1 &&
     cmake --build "$work/$name-cmake" >> "$work/$name-cxx.log" 2>&1; then
    cp "$work/$name-cmake/consumer" "$work/$name-cxx"
  else
    cat "$work/$name-cxx.log"
  fi
}
build_consumers "$host_root" cc
build_consumers "$arm_root" $triple-gcc -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake"
# Against the device's library, which the release does not carry: -L
# names where it lies, as README says.
device_root=$work/device-dist/$triple
LDFLAGS=-L$fixture build_consumers "$device_root" "$triple-gcc -L$fixture" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake"
check "the fixture refers to USB_LES_STATUS, as the device's library does" 1 \
  "$($triple-readelf --dyn-syms -W "$fixture/libdevfixture.so.1" | grep -c ' UND USB_LES_STATUS$')"
for lang in c cxx; do
  check "host $lang program" "sda &lt;b&gt;" \
    "$(DEVICE_STORE_DIR=$work/store LD_LIBRARY_PATH=$host_root/usr/lib "$work/host-root-$lang")"
  check "armhf $lang program" "sda &lt;b&gt;" \
    "$(DEVICE_STORE_DIR=$work/store "${qemu[@]}" -E LD_LIBRARY_PATH="$arm_root/usr/lib" "$work/$triple-$lang")"
  check "armhf $lang program on the device's library" "sda &lt;b&gt;" \
    "$("${qemu[@]}" -E LD_LIBRARY_PATH="$fixture" "$work/$triple-device-$lang")"
done

echo "== the musl release, from two clones"
musl_triples="arm-linux-musleabihf arm-linux-musleabi"
musl_release() {  # musl_release CLONE
  # shellcheck disable=SC2086  # a list of triples
  (cd "$1" && RELEASE_DIST=$1-musl-dist RELEASE_WORK=$1-musl-work ./scripts/release.sh $musl_triples)
}
musl_release "$one" > "$one.musl.out" 2>&1 & first=$!
musl_release "$two" > "$two.musl.out" 2>&1
check "the musl release of the second clone" 0 $?
wait "$first"
check "the musl release of the first clone" 0 $?
check "the two are the same" "" "$(diff -r "$one-musl-dist" "$two-musl-dist" 2>&1)"
check "it holds both triples" \
  "MANIFEST SHA256SUMS arm-linux-musleabi arm-linux-musleabihf sc_ready_cgi-$version-arm-linux-musleabi.tar.gz sc_ready_cgi-$version-arm-linux-musleabihf.tar.gz $bom" \
  "$(cd "$one-musl-dist" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')"
check "the musl bill of materials passes CycloneDX's validator" valid \
  "$(validate_bom "$one-musl-dist/$bom")"
musl_root=$(cat "$one-musl-work/libc-root")
# The packages of the suite the manifest names, as the cache holds them.
musl_suite=$(sed -n 's/^C library: musl [0-9.]*, Debian \([a-z]*\)$/\1/p' "$one-musl-dist/MANIFEST")
musl_debs=$(find "$XDG_CACHE_HOME" -path "*/$musl_suite/debs/*" -name 'musl*_arm*.deb' | sort)
musl_version=$(dpkg-deb -f "$(echo "$musl_debs" | head -n 1)" Version)
check "the manifest names musl, of the suite that has it for both ABIs" \
  "C library: musl ${musl_version%-*}, Debian bookworm" "$(grep '^C library:' "$one-musl-dist/MANIFEST")"
check "four packages of musl: musl and musl-dev of each ABI" 4 "$(echo "$musl_debs" | wc -l)"
for deb in $musl_debs; do
  check "the manifest and the bill name $(basename "$deb")" "1 1" \
    "$(grep -c "^  $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) sha256 $(sha "$deb")$" "$one-musl-dist/MANIFEST") $(bom_lists "$one-musl-dist/$bom" | grep -c "^library $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) $(sha "$deb") ")"
done
check "the bill names musl by purl, CPE and license" \
  "musl $musl_version pkg:deb/debian/musl@$musl_version?distro=debian-12 cpe:2.3:a:musl-libc:musl:${musl_version%-*}:*:*:*:*:*:*:* MIT
pkg:deb/debian/musl-dev@$musl_version?arch=armel&distro=debian-12
pkg:deb/debian/musl-dev@$musl_version?arch=armhf&distro=debian-12" \
  "$(python3 - "$one-musl-dist/$bom" <<'PY'
import json, sys
for c in json.load(open(sys.argv[1]))["components"]:
    if c["name"] == "musl" and "cpe" in c:
        print(c["name"], c["version"], c["purl"], c["cpe"], c["licenses"][0]["license"]["id"])
for c in json.load(open(sys.argv[1]))["components"]:
    if c["name"] == "musl-dev":
        print(c["purl"])
PY
)"
check "the manifest says what musl lacks" 2 \
  "$(grep -c '^  hardening: .*no _FORTIFY_SOURCE: musl has no fortified calls$' "$one-musl-dist/MANIFEST")"
for musl in arm-linux-musleabihf:armhf arm-linux-musleabi:arm; do
  mt=${musl%%:*}
  program=$one-musl-dist/$mt/var/www/cgi-bin/sc_ready.cgi
  check "$mt: the program asks for musl's loader and needs libc.so" \
    "/lib/ld-musl-${musl#*:}.so.1 libc.so libdevice_standin.so" \
    "$($triple-readelf -ld "$program" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p; s/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')"
  check "$mt: nothing of glibc's in the program or the stand-in" "" \
    "$(grep -l -e GLIBC_ -e 'libc\.so\.6' "$program" "$one-musl-dist/$mt/usr/lib/libdevice_standin.so")"
  check "$mt: the release answers on musl" "$(answer 9)" \
    "$(env -i REQUEST_METHOD=GET QUERY_STRING=cmd=cgi_SC_ready PATH=/usr/bin:/bin \
       DEVICE_STORE_DIR="$work/store" qemu-arm -L "$musl_root" \
       -E LD_LIBRARY_PATH="$one-musl-dist/$mt/usr/lib" "$program" < /dev/null 2>/dev/null)"
  # The helper module's package, for a program of the same toolchain:
  # pkg-config's flags behind musl's headers and start files, and CMake's
  # package through the musl toolchain file.
  compiler=${mt/musl/gnu}-gcc
  musl_cc="$compiler -nostdinc -isystem $($compiler -print-file-name=include) -isystem $musl_root/usr/include/$mt -B$musl_root/lib/$mt/ -L$musl_root/lib/$mt -B$musl_root/usr/lib/$mt/ -L$musl_root/usr/lib/$mt -Wl,-dynamic-linker,/lib/ld-musl-${musl#*:}.so.1"
  # musl's root has no libgcc_s.so, which a C++ program's unwind tables
  # would need: libgcc goes into the program.
  LDFLAGS=-static-libgcc build_consumers "$one-musl-dist/$mt" "$musl_cc" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$mt.cmake" -DCROSS_LIBC_ROOT="$musl_root"
  for lang in c cxx; do
    check "$mt: the $lang program on the helper module, on musl" "sda &lt;b&gt;" \
      "$(DEVICE_STORE_DIR=$work/store qemu-arm -L "$musl_root" \
         -E LD_LIBRARY_PATH="$one-musl-dist/$mt/usr/lib" "$work/$mt-$lang")"
    check "$mt: the $lang program asks for musl's loader" "/lib/ld-musl-${musl#*:}.so.1" \
      "$($triple-readelf -l "$work/$mt-$lang" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')"
  done
done

echo "== a musl SDK: its compiler and its sysroot"
# An SDK as a musl firmware build brings one: tools of its own prefix (here
# Debian's cross tools, the compilers given musl's headers, start files and
# loader) and a sysroot holding musl's libc.so and its loader.
sdk=$work/musl-sdk
mt=arm-linux-musleabihf
mkdir -p "$sdk/bin" "$sdk/sysroot/usr" "$sdk/sysroot/lib"
cp -a "$musl_root/usr/include/$mt" "$sdk/sysroot/usr/include"
cp -a "$musl_root/usr/lib/$mt" "$sdk/sysroot/usr/lib"
cp "$musl_root/lib/$mt/libc.so" "$sdk/sysroot/lib/libc.so"
cxx_dirs=$($triple-g++ -x c++ -E -v /dev/null 2>&1 | sed -n 's|^ \(/.*/c++/.*\)$|-isystem \1|p' | paste -sd ' ')
for tool in gcc g++; do
  cxx=
  [ $tool = g++ ] && cxx="$cxx_dirs -include $top/cmake/musl-glibc-prereq.h"
  printf '#!/bin/sh\nexec /usr/bin/%s-%s -nostdinc %s -isystem %s -isystem %s -B%s/ -L%s -L%s -Wl,-dynamic-linker,/lib/ld-musl-armhf.so.1 "$@"\n' \
    "$triple" "$tool" "$cxx" "$($triple-gcc -print-file-name=include)" "$sdk/sysroot/usr/include" \
    "$sdk/sysroot/usr/lib" "$sdk/sysroot/lib" "$sdk/sysroot/usr/lib" > "$sdk/bin/$mt-$tool"
  chmod 755 "$sdk/bin/$mt-$tool"
done
for tool in ar ranlib strip ld objcopy nm; do
  ln -s "/usr/bin/$triple-$tool" "$sdk/bin/$mt-$tool"
done
refused "an SDK sysroot without musl's loader, for a musl triple" \
  "CROSS_SYSROOT=$sdk/sysroot holds musl's lib/libc.so but not its loader lib/ld-musl-armhf.so.1, which the program asks for" \
  CROSS_SYSROOT="$sdk/sysroot" CROSS_PREFIX="$sdk/bin/$mt-" -- $mt
ln -s libc.so "$sdk/sysroot/lib/ld-musl-armhf.so.1"
refused "a glibc sysroot for a musl triple" \
  "CROSS_SYSROOT=/usr/$triple holds glibc's C library (lib/libc.so.6), not musl, the C library of $mt" \
  CROSS_SYSROOT="/usr/$triple" CROSS_PREFIX="$sdk/bin/$mt-" -- $mt
CROSS_SYSROOT=$sdk/sysroot CROSS_PREFIX=$sdk/bin/$mt- RELEASE_DIST=$work/sdk-dist \
  RELEASE_WORK=$work/sdk-work "$top/scripts/release.sh" $mt > "$work/sdk.out" 2>&1
check "released with the musl SDK" 0 $?
program=$work/sdk-dist/$mt/var/www/cgi-bin/sc_ready.cgi
check "its program asks for musl's loader and needs libc.so" \
  "/lib/ld-musl-armhf.so.1 libc.so libdevice_standin.so" \
  "$($triple-readelf -ld "$program" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p; s/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -sd ' ')"
check "it answers on the SDK's musl" "$(answer 9)" \
  "$(env -i REQUEST_METHOD=GET QUERY_STRING=cmd=cgi_SC_ready PATH=/usr/bin:/bin \
     DEVICE_STORE_DIR="$work/store" qemu-arm -L "$sdk/sysroot" \
     -E LD_LIBRARY_PATH="$work/sdk-dist/$mt/usr/lib" "$program" < /dev/null 2>/dev/null)"
check "the manifest names the SDK's C library and what musl lacks" \
  "C library: the SDK root given as CROSS_SYSROOT
  hardening: position-independent executable, full RELRO, immediate binding, -fstack-protector-strong; no _FORTIFY_SOURCE: musl has no fortified calls
  linked into sc_ready.cgi from the SDK's C library: Scrt1.o, sha256 $(sha "$sdk/sysroot/usr/lib/Scrt1.o")" \
  "$(grep -e '^C library:' -e '^  hardening:' -e "^  linked into sc_ready.cgi from the SDK's C library: Scrt1" "$work/sdk-dist/MANIFEST")"
check "its bill passes CycloneDX's validator" valid "$(validate_bom "$work/sdk-dist/$bom")"

echo "== a run that cannot reach the archive"
before=$(cd "$one/dist" && find . -type f | sort | xargs sha256sum)
(cd "$one" && XDG_CACHE_HOME=$work/empty-cache DEBIAN_ARCHIVE=http://127.0.0.1:1/debian \
  ./scripts/release.sh $triple) > "$work/unreachable.out" 2>&1
check "the run fails" 1 $?
check "it says why and where apt said more" 1 \
  "$(grep -c "the Debian archive http://127.0.0.1:1/debian cannot be reached; apt's messages are in $one/build/release/logs/[0-9TZ]*-[0-9]*\.log$" "$work/unreachable.out")"
check "apt's own message is in the log" 1 \
  "$(grep -cm1 -e 'Could not connect' -e 'Connection refused' -e 'Failed to fetch' "$one/build/release/release.log")"
check "the previous release is as it was" "$before" \
  "$(cd "$one/dist" && find . -type f | sort | xargs sha256sum)"

echo "== runs killed while they build and at the swap"
# What a user finds in a release folder, and whether it is whole.
release_listing() { (cd "$1" && find . | sort && sha256sum -c --quiet SHA256SUMS && echo checks); }
before=$(release_listing "$two/dist")
# Held as the build's links are done, then killed with all it started.
hold_start killed-build -P "$two/build/release/$triple/cgi/sc_ready.cgi" -e trace=openat \
  -e inject=openat:signal=SIGSTOP:when=1 -- env -C "$two" ./scripts/release.sh $triple
hold_wait killed-build "a run killed while it builds"
hold_kill killed-build KILL
hold_end killed-build
check "killed while it builds: the release is as it was" "$before" "$(release_listing "$two/dist")"
check "killed while it builds: git sees nothing" "" "$(git -C "$two" status --porcelain)"
# Killed as it enters the exchange (strace delivers the signal there):
# the first rename by the descriptor of the folder that holds its release
# folder.
(cd "$two" && strace -qq -o /dev/null -P "$two" -e trace=rename,renameat,renameat2 \
  -e inject=rename,renameat,renameat2:signal=KILL ./scripts/release.sh $triple) \
  > "$work/killed-swap.out" 2>&1
check "killed at the swap: the release is as it was" "$before" "$(release_listing "$two/dist")"
check "killed at the swap: git sees nothing" "" "$(git -C "$two" status --porcelain)"
# Held just before the exchange and as it returns (2 s, then it goes on):
# RELEASE_DIST holds a whole release at both.
hold_start held-swap -e trace=fsync,renameat2 -e inject=fsync:signal=SIGSTOP:when=4 \
  -e inject=renameat2:delay_exit=2000000:when=2 -- env -C "$two" ./scripts/release.sh $triple
hold_wait held-swap "just before the exchange"
check "held before the exchange: a release there" checks \
  "$(cd "$two/dist" && sha256sum -c --quiet SHA256SUMS && echo checks)"
hold_go held-swap
hold_wait held-swap "as the exchange returns" DELAYED
check "held as the exchange returns: a release there" checks \
  "$(cd "$two/dist" && sha256sum -c --quiet SHA256SUMS && echo checks)"
hold_end held-swap
check "held at the swap: released" 0 "$held_rc"
(cd "$two" && ./scripts/release.sh $triple) > "$work/after-kills.out" 2>&1
check "a run after them succeeds" 0 $?
check "and clears what they left" "" "$(cd "$two" && find . -maxdepth 1 -name '.dist*')"
check "the clone's release is the other's still" "" "$(diff -r "$one/dist" "$two/dist" 2>&1)"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
