#!/bin/sh
# Builds the device release: the program, the helper module and the
# stand-in device library for both 32-bit ARM ABIs, against the oldest
# glibc that Debian's registry offers cross packages of, stripped, as
# install trees under dist/<triple>/ and a tarball of each beside them.
#
#   ./scripts/release.sh
#
# Fails if anything in the release needs a glibc symbol version newer than
# GLIBC_2.4, the base of glibc's 32-bit ARM EABI ports: such a release
# starts on any EABI glibc. With CROSS_SYSROOT (and CROSS_PREFIX) set, it
# builds against that root instead, a device SDK's, and fetches nothing.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/private_apt.sh"
need_packages cmake make g++-arm-linux-gnueabi g++-arm-linux-gnueabihf \
  binutils-arm-linux-gnueabi binutils-arm-linux-gnueabihf

work="$top/build/release"
dist="$top/dist"
mkdir -p "$work"
rm -rf "$dist"
mkdir -p "$dist"

# The suites to try for an old C library, oldest first.
SUITES=${RELEASE_SUITES:-buster bullseye bookworm}

# fetch_libc: unpacks the oldest suite's cross C library packages of both
# ABIs into $work/libc/<suite>/; sets $suite and $libc_root.
fetch_libc() {
  for suite in $SUITES; do
    private_apt_setup "$work/apt" "$suite" || continue
    debs="$work/apt/debs"
    mkdir -p "$debs"
    if (cd "$debs" && private_apt "$work/apt" download \
          libc6-dev-armel-cross libc6-armel-cross linux-libc-dev-armel-cross \
          libc6-dev-armhf-cross libc6-armhf-cross linux-libc-dev-armhf-cross \
          >/dev/null 2>&1); then
      libc_root="$work/libc/$suite"
      rm -rf "$libc_root"
      mkdir -p "$libc_root"
      for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$libc_root"; done
      for triple in arm-linux-gnueabi arm-linux-gnueabihf; do
        # Its libc.so names its libraries by their installed paths, which
        # are the build machine's own C library: by name alone, the linker
        # finds them in this root.
        sed -i "s|/usr/$triple/lib/||g" "$libc_root/usr/$triple/lib/libc.so"
      done
      version=$(ls "$libc_root/usr/arm-linux-gnueabi/lib" | sed -n 's/^libc-\(.*\)\.so$/\1/p')
      echo "release: glibc $version of Debian $suite"
      echo "$libc_root" > "$work/libc-root"
      return 0
    fi
  done
  echo "release: no suite of $SUITES offers the ARM cross C libraries" >&2
  exit 1
}

if [ -z "${CROSS_SYSROOT:-}" ]; then
  fetch_libc
fi

status=0
for triple in arm-linux-gnueabi arm-linux-gnueabihf; do
  build="$work/$triple"
  root="$dist/$triple"
  if [ -n "${CROSS_SYSROOT:-}" ]; then
    set -- -DCROSS_SYSROOT="$CROSS_SYSROOT"
  else
    set -- -DCROSS_LIBC_ROOT="$libc_root/usr/$triple"
  fi
  [ -n "${CROSS_PREFIX:-}" ] && set -- "$@" -DCROSS_PREFIX="$CROSS_PREFIX"
  rm -rf "$build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake" \
    -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  for component in program development device_standin; do
    DESTDIR="$root" cmake --install "$build" --prefix /usr --strip \
      --component "$component" >/dev/null
  done
  tar -C "$dist" -czf "$dist/$triple.tar.gz" "$triple"

  # Nothing newer than GLIBC_2.4.
  prefix=$(sed -n 's/^CROSS_PREFIX:STRING=//p' "$build/CMakeCache.txt")
  for elf in $(find "$root" -type f \( -name '*.cgi' -o -name '*.so' \)); do
    newest=$("${prefix}readelf" -V -W "$elf" | grep -o 'GLIBC_[0-9.]*' |
      sort -t. -k1,1 -k2,2n -k3,3n -u | tail -n 1)
    case $newest in
      ''|GLIBC_2.4|GLIBC_2.[0-3]|GLIBC_2.[0-3].*) ;;
      *) echo "FAIL: ${elf#"$dist/"} needs $newest"; status=1 ;;
    esac
  done
  program="$root/var/www/cgi-bin/sc_ready.cgi"
  printf '%-20s %7d bytes, needs %s\n' "$triple" "$(wc -c < "$program")" \
    "$("${prefix}readelf" -V -W "$program" | grep -o 'GLIBC_[0-9.]*' |
       sort -t. -k1,1 -k2,2n -k3,3n -u | tail -n 1)"
done
[ "$status" -eq 0 ] || exit 1
echo "release: $(cd "$dist" && ls -d ./*/ ./*.tar.gz | tr '\n' ' ')in $dist"
