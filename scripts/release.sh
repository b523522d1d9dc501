#!/bin/sh
# Builds the device release: the program and the helper module (with its
# headers, pkg-config file and CMake package configuration) for 32-bit ARM,
# against the oldest glibc that Debian's registry offers cross packages of,
# stripped, as install trees under dist/<triple>/, a tarball of each,
# dist/MANIFEST (what it was built from and what each ELF needs) and
# dist/SHA256SUMS.
#
#   ./scripts/release.sh [TRIPLE...]     (default: arm-linux-gnueabi arm-linux-gnueabihf)
#
# Environment, each optional:
#   DEVICE_LIBRARY     the device's support library, a path or a library
#                      name, as the build takes it. Without it the release
#                      links the stand-in and carries it: such a release is
#                      for emulated devices and tests only.
#   CGI_LIBRARY        the CGI library, with its main (default: ours)
#   CROSS_SYSROOT      a device SDK's library root, for one ABI: name its
#                      triple. Nothing is fetched. CROSS_PREFIX names its tools.
#   SOURCE_DATE_EPOCH  the time of every file (default: the commit's)
#   RELEASE_SUITES     Debian suites to try for the C library, oldest first
#   DEBIAN_ARCHIVE     the archive to take it from (default: the machine's
#                      apt configuration's)
#   RELEASE_DIST       where the release goes (default: dist/)
#   RELEASE_WORK       the build folder (default: build/release/)
#
# The same commit gives the same bytes, wherever it is checked out and
# whatever the umask. The release is built aside and replaces the previous
# one only when it is whole and checked: a failed run leaves it as it was.
# It fails if anything in it needs a glibc symbol version newer than
# GLIBC_2.4, the base of glibc's 32-bit ARM EABI ports.
set -eu
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/private_apt.sh"
. "$top/scripts/elf_lib.sh"

die() {
  echo "release: $*" >&2
  exit 1
}

triples=${*:-arm-linux-gnueabi arm-linux-gnueabihf}
packages="cmake make"
for triple in $triples; do
  case $triple in
    arm-linux-gnueabi|arm-linux-gnueabihf) ;;
    *) die "no ABI $triple: arm-linux-gnueabi or arm-linux-gnueabihf" ;;
  esac
  packages="$packages g++-$triple binutils-$triple"
done
if [ -n "${CROSS_SYSROOT:-}" ] && [ "$(echo "$triples" | wc -w)" -ne 1 ]; then
  die "CROSS_SYSROOT is the root of one ABI: name its triple" \
    "(./scripts/release.sh arm-linux-gnueabihf)"
fi
# shellcheck disable=SC2086
need_packages $packages

work=${RELEASE_WORK:-$top/build/release}
dist=${RELEASE_DIST:-$top/dist}
mkdir -p "$work"
work=$(cd "$work" && pwd)
new=$work/dist.new
rm -rf "$new"
mkdir -p "$new"
log=$work/release.log
: > "$log"

if commit=$(git -C "$top" rev-parse HEAD 2>/dev/null); then
  [ -z "$(git -C "$top" status --porcelain)" ] ||
    commit="$commit (with uncommitted changes)"
  : "${SOURCE_DATE_EPOCH:=$(git -C "$top" log -1 --format=%ct)}"
else
  commit="none (not a git checkout)"
  [ -n "${SOURCE_DATE_EPOCH:-}" ] || die "not a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

# The suites to try for an old C library, oldest first.
SUITES=${RELEASE_SUITES:-buster bullseye bookworm}

# fetch_libc: unpacks the cross C library packages of the oldest suite
# that has them into $work/libc/<suite>/; sets $suite and $libc_root and
# writes the packages' lines of the manifest to $work/libc.manifest.
fetch_libc() {
  names=
  for triple in $triples; do
    abi=armhf
    [ "$triple" = arm-linux-gnueabi ] && abi=armel
    names="$names libc6-dev-$abi-cross libc6-$abi-cross linux-libc-dev-$abi-cross"
  done
  for suite in $SUITES; do
    echo "== apt: suite $suite" >> "$log"
    suite_log=$work/apt-$suite.log
    if ! private_apt_setup "$work/apt" "$suite" > "$suite_log" 2>&1; then
      cat "$suite_log" >> "$log"
      [ "$(private_apt_failure "$suite_log")" = no-suite ] && continue
      die "the Debian archive $(archive_uri) cannot be reached;" \
        "apt's messages are in $log"
    fi
    cat "$suite_log" >> "$log"
    debs=$work/apt/debs
    mkdir -p "$debs"
    # shellcheck disable=SC2086
    if (cd "$debs" && private_apt "$work/apt" download $names) >> "$log" 2>&1; then
      libc_root=$work/libc/$suite
      rm -rf "$libc_root"
      mkdir -p "$libc_root"
      : > "$work/libc.manifest"
      for deb in "$debs"/*.deb; do
        dpkg-deb -x "$deb" "$libc_root"
        printf '  %s %s sha256 %s\n' "$(dpkg-deb -f "$deb" Package)" \
          "$(dpkg-deb -f "$deb" Version)" "$(sha256sum < "$deb" | cut -d' ' -f1)" \
          >> "$work/libc.manifest"
      done
      for triple in $triples; do
        # Its libc.so names its libraries by their installed paths, which
        # are the build machine's own C library: by name alone, the linker
        # finds them in this root.
        sed -i "s|/usr/$triple/lib/||g" "$libc_root/usr/$triple/lib/libc.so"
      done
      version=$(find "$libc_root/usr" -name 'libc-*.so' | head -n 1 |
        sed -n 's/.*libc-\(.*\)\.so$/\1/p')
      echo "release: glibc $version of Debian $suite"
      echo "$libc_root" > "$work/libc-root"
      return 0
    fi
    echo "== apt: suite $suite lacks $names" >> "$log"
  done
  die "no suite of $SUITES offers the ARM cross C libraries;" \
    "apt's messages are in $log"
}

if [ -n "${CROSS_SYSROOT:-}" ]; then
  libc_line="the SDK root given as CROSS_SYSROOT"
else
  fetch_libc
  libc_line="glibc $version, Debian $suite"
fi

# One mode and one time for every file, whatever the umask and the clock.
normalise() {  # normalise TREE
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -perm /111 -exec chmod 0755 {} +
  find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

status=0
elf_lines=
compilers=
for triple in $triples; do
  build=$work/$triple
  root=$new/$triple
  set -- -DDEVICE_LIBRARY="${DEVICE_LIBRARY:-}" -DCGI_LIBRARY="${CGI_LIBRARY:-}"
  if [ -n "${CROSS_SYSROOT:-}" ]; then
    set -- "$@" -DCROSS_SYSROOT="$CROSS_SYSROOT"
  else
    set -- "$@" -DCROSS_LIBC_ROOT="$libc_root/usr/$triple"
  fi
  [ -n "${CROSS_PREFIX:-}" ] && set -- "$@" -DCROSS_PREFIX="$CROSS_PREFIX"
  rm -rf "$build"
  echo "== build: $triple" >> "$log"
  if ! cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake" \
      -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DPROGRAM_BUILD_RPATH=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib "$@" >> "$log" 2>&1 ||
     ! cmake --build "$build" -j "$(nproc)" >> "$log" 2>&1; then
    die "the $triple build failed; its messages are in $log"
  fi
  components="program development"
  [ -z "${DEVICE_LIBRARY:-}" ] && components="$components device_standin"
  for component in $components; do
    DESTDIR="$root" cmake --install "$build" --strip --component "$component" \
      >> "$log" 2>&1 || die "installing $component for $triple failed; see $log"
  done
  normalise "$root"
  tar -C "$new" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" --format=ustar -cf - "$triple" |
    gzip -9 -n > "$new/$triple.tar.gz"

  prefix=$(sed -n 's/^CROSS_PREFIX:STRING=//p' "$build/CMakeCache.txt")
  compilers="$compilers
  $triple: $("${prefix}g++" --version | head -n 1)"
  for elf in $(cd "$new" && find "$triple" -type f \( -name '*.cgi' -o -name '*.so*' \) | sort); do
    newest=$(newest_glibc "${prefix}readelf" "$new/$elf")
    needed=$(needed_libraries "${prefix}readelf" "$new/$elf" | tr '\n' ' ')
    elf_lines="$elf_lines
  $elf: $(wc -c < "$new/$elf") bytes, needs ${needed}${newest:-no GLIBC version}"
    case $newest in
      ''|GLIBC_2.4|GLIBC_2.[0-3]|GLIBC_2.[0-3].*) ;;
      *) echo "FAIL: $elf needs $newest"; status=1 ;;
    esac
    [ "${elf##*/}" = sc_ready.cgi ] || continue
    case " $needed" in
      *" libdevice_standin"*)
        if [ -n "${DEVICE_LIBRARY:-}" ]; then
          echo "FAIL: $triple's program needs the stand-in, not DEVICE_LIBRARY"
          status=1
        fi ;;
    esac
    printf '%-20s %7d bytes, needs %s\n' "$triple" "$(wc -c < "$new/$elf")" "$newest"
  done
done
[ "$status" -eq 0 ] || die "the release was not taken; $dist is as it was"

if [ -n "${DEVICE_LIBRARY:-}" ]; then
  device_line="${DEVICE_LIBRARY##*/}, the device's own (DEVICE_LIBRARY)"
else
  device_line="the stand-in, libdevice_standin.so: for emulated devices and
  tests only; a device image needs a release built with DEVICE_LIBRARY"
fi
{
  echo "sc_ready.cgi release"
  echo "commit: $commit"
  echo "source date: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
  echo "device library: $device_line"
  echo "CGI library: ${CGI_LIBRARY:-ours (standin/cgi_library)}"
  echo "C library: $libc_line"
  [ -z "${CROSS_SYSROOT:-}" ] && cat "$work/libc.manifest"
  echo "compilers:$compilers"
  echo "ELF files:$elf_lines"
} > "$new/MANIFEST"
(cd "$new" && sha256sum -- *.tar.gz MANIFEST > SHA256SUMS &&
  sha256sum -c --quiet SHA256SUMS) || die "the checksums do not check"

# Whole and checked: it takes the place of the previous release.
rm -rf "$dist.old"
[ -e "$dist" ] && mv "$dist" "$dist.old"
mv "$new" "$dist"
rm -rf "$dist.old"
echo "release: $(cd "$dist" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort | tr '\n' ' ')in $dist"
if [ -z "${DEVICE_LIBRARY:-}" ]; then
  echo "release: NOTE: built with the stand-in device library, for emulated"
  echo "release: devices and tests only. For a device image, build it with the"
  echo "release: device's own: DEVICE_LIBRARY=/path/to/libdevice.so $0"
fi
