#!/bin/bash
# The release as a firmware engineer takes it (scripts/release.sh), for
# the armhf ABI:
#   - built with a device library of the test's own (a fixture under a
#     soname of its own), it needs that library and nothing of the
#     stand-in, and answers with that library's state under qemu-arm;
#   - the same commit released in two clones, at paths of different
#     lengths and under different umasks, is the same byte for byte, and
#     its manifest and checksums say what it is;
#   - the helper module builds into programs of the web interface: a C
#     program through pkg-config and a C++ one through find_package, each
#     against a host install and against the release, run (the ARM ones
#     under qemu-arm);
#   - a run that cannot reach the Debian archive says so, names its log
#     and leaves the previous release as it was.
#
#   release_test.sh HOST_BUILD WORK
set -u
# Tool output is parsed below.
export LC_ALL=C
# What the release is built from is this test's to say.
unset CROSS_SYSROOT CROSS_PREFIX DEVICE_LIBRARY CGI_LIBRARY SOURCE_DATE_EPOCH \
  RELEASE_DIST RELEASE_WORK RELEASE_SUITES DEBIAN_ARCHIVE
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
host_build=$(realpath "$1")
work=$(mkdir -p "$2" && realpath "$2")
rm -rf "${work:?}"/*
. "$here/../support/check.sh"
triple=arm-linux-gnueabihf
libc=/usr/$triple
qemu=(qemu-arm -L "$libc")

. "$here/../support/answer.sh"
ask_program() {  # ask_program PROGRAM LIBRARY-DIR
  env -i REQUEST_METHOD=GET QUERY_STRING=cmd=cgi_SC_ready PATH=/usr/bin:/bin \
    LD_LIBRARY_PATH="$2" DEVICE_STORE_DIR="$work/store" "${qemu[@]}" "$1" < /dev/null 2>/dev/null
}
mkdir -p "$work/store"
echo 9 > "$work/store/ipc_13_1"
echo 1 > "$work/store/dev_channel"

echo "== a release with the device's own library"
fixture=$work/fixture
mkdir -p "$fixture"
$triple-gcc -shared -fPIC -O2 -Wl,-soname,libdevfixture.so.1 \
  -o "$fixture/libdevfixture.so.1" "$top/tests/fixtures/device_library/device_fixture.c"
ln -s libdevfixture.so.1 "$fixture/libdevfixture.so"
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
check "the manifest names the device's library" \
  "device library: libdevfixture.so, the device's own (DEVICE_LIBRARY)" \
  "$(grep '^device library:' "$work/device-dist/MANIFEST")"
check "the pkg-config file names it" "Libs: -L\${libdir} -lwebhelpers -ldevfixture" \
  "$(grep '^Libs:' "$tree/usr/lib/pkgconfig/webhelpers.pc")"
check "no stand-in note" "" "$(grep NOTE "$work/device.out")"

echo "== the same commit, released twice"
umask_run() {  # umask_run MASK CLONE
  (umask "$1" && cd "$2" && ./scripts/release.sh $triple) > "$2.out" 2>&1
}
one=$work/a
two=$work/a-checkout-at-a-much-longer-path/b
mkdir -p "$(dirname "$two")"
git clone -q "$top" "$one" && git clone -q "$top" "$two"
umask_run 022 "$one" & first=$!
umask_run 077 "$two"
check "second release built" 0 $?
wait "$first"
check "first release built" 0 $?
check "the two dist/ are the same" "" "$(diff -r "$one/dist" "$two/dist" 2>&1)"
check "the two tarballs are the same" 0 \
  "$(cmp -s "$one/dist/$triple.tar.gz" "$two/dist/$triple.tar.gz"; echo $?)"
check "members in name order, owner 0, modes 755/644, one time" "" \
  "$(tar -tvzf "$one/dist/$triple.tar.gz" | awk -v t="$(date -u -d "@$(git -C "$one" log -1 --format=%ct)" '+%Y-%m-%d %H:%M')" \
    '{ n[NR] = $6 } $2 != "0/0" || ($1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/) || $4 " " $5 != t { print }
     END { for (i = 2; i <= NR; i++) if (n[i] < n[i - 1]) print "order:", n[i] }')"
check "gzip without a name or time" "00000000" \
  "$(od -An -tx1 -j4 -N4 "$one/dist/$triple.tar.gz" | tr -d ' ')"
check "the checksums check" 0 "$(cd "$one/dist" && sha256sum -c --quiet SHA256SUMS >/dev/null; echo $?)"
check "the checksums name the tarball and the manifest" "$triple.tar.gz MANIFEST" \
  "$(awk '{ print $2 }' "$one/dist/SHA256SUMS" | sort -r | paste -sd ' ')"
manifest=$one/dist/MANIFEST
check "the manifest names the commit" "commit: $(git -C "$one" rev-parse HEAD)" \
  "$(grep '^commit:' "$manifest")"
check "the manifest names the C library" "C library: glibc 2.31, Debian bullseye" \
  "$(grep '^C library:' "$manifest")"
for deb in "$one"/build/release/apt/debs/*.deb; do
  check "the manifest has $(basename "$deb")" 1 "$(grep -c "^  $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) sha256 $(sha256sum < "$deb" | cut -d' ' -f1)$" "$manifest")"
done
check "the manifest names the compiler" "  $triple: $($triple-g++ --version | head -n 1)" \
  "$(grep "^  $triple: " "$manifest")"
check "the manifest says what the program needs" \
  "  $triple/var/www/cgi-bin/sc_ready.cgi: $(wc -c < "$one/dist/$triple/var/www/cgi-bin/sc_ready.cgi") bytes, needs libdevice_standin.so libc.so.6 ld-linux-armhf.so.3 GLIBC_2.4" \
  "$(grep "sc_ready.cgi:" "$manifest")"
check "the manifest says it is the stand-in's" 1 "$(grep -c '^device library: the stand-in' "$manifest")"
check "the script says so last" 1 "$(tail -n 3 "$one.out" | grep -c 'stand-in device library, for emulated')"
check "the stand-in release answers" "$(answer 9)" \
  "$(ask_program "$one/dist/$triple/var/www/cgi-bin/sc_ready.cgi" "$one/dist/$triple/usr/lib")"

echo "== programs built on the helper module"
host_root=$work/host-root
for component in development device_standin; do
  DESTDIR=$host_root cmake --install "$host_build" --prefix /usr --component "$component" > /dev/null
done
arm_root=$one/dist/$triple
# consumers ROOT CC CMAKE-ARGS...: leaves $work/<root name>-{c,cxx}
build_consumers() {
  local root=$1 cc=$2 name
  name=$(basename "$root")
  shift 2
  # shellcheck disable=SC2046
  $cc "$top/tests/package/consumer.c" -o "$work/$name-c" \
    $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig pkg-config --cflags --libs webhelpers) \
    > "$work/$name-c.log" 2>&1 || cat "$work/$name-c.log"
  if cmake -S "$top/tests/package/cmake_consumer" -B "$work/$name-cmake" \
       -DCMAKE_FIND_ROOT_PATH="$root" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY "$@" \
       > "$work/$name-cxx.log" 2>&1 &&
     cmake --build "$work/$name-cmake" >> "$work/$name-cxx.log" 2>&1; then
    cp "$work/$name-cmake/consumer" "$work/$name-cxx"
  else
    cat "$work/$name-cxx.log"
  fi
}
build_consumers "$host_root" cc
build_consumers "$arm_root" $triple-gcc -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake"
for lang in c cxx; do
  check "host $lang program" "sda &lt;b&gt;" \
    "$(DEVICE_STORE_DIR=$work/store LD_LIBRARY_PATH=$host_root/usr/lib "$work/host-root-$lang")"
  check "armhf $lang program" "sda &lt;b&gt;" \
    "$(DEVICE_STORE_DIR=$work/store "${qemu[@]}" -E LD_LIBRARY_PATH="$arm_root/usr/lib" "$work/$triple-$lang")"
done

echo "== a run that cannot reach the archive"
before=$(cd "$one/dist" && find . -type f | sort | xargs sha256sum)
(cd "$one" && DEBIAN_ARCHIVE=http://127.0.0.1:1/debian ./scripts/release.sh $triple) > "$work/unreachable.out" 2>&1
check "the run fails" 1 $?
check "it says why and where apt said more" 1 \
  "$(grep -c "the Debian archive http://127.0.0.1:1/debian cannot be reached; apt's messages are in $one/build/release/release.log" "$work/unreachable.out")"
check "apt's own message is in the log" 1 \
  "$(grep -cm1 -e 'Could not connect' -e 'Connection refused' -e 'Failed to fetch' "$one/build/release/release.log")"
check "the previous release is as it was" "$before" \
  "$(cd "$one/dist" && find . -type f | sort | xargs sha256sum)"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
