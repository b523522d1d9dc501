#!/bin/sh
# shellcheck disable=SC3043  # local: every sh the scripts meet has it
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
#   DEVICE_LIBRARY_ARMEL, DEVICE_LIBRARY_ARMHF
#                      the device's support library of each ABI, a path or
#                      a library name, as the build takes it: both or
#                      neither. DEVICE_LIBRARY gives it for a run of one
#                      triple. Without one the release links the stand-in
#                      and carries it: such a release is for emulated
#                      devices and tests only.
#   CGI_LIBRARY_ARMEL, CGI_LIBRARY_ARMHF, CGI_LIBRARY
#                      the CGI library with its main, the same way
#                      (default: ours)
#   CROSS_SYSROOT      a device SDK's library root, for one ABI: name its
#                      triple. Nothing is fetched. CROSS_PREFIX names its tools.
#   SOURCE_DATE_EPOCH  the time of every file (default: the commit's)
#   RELEASE_SUITES     Debian suites to try for the C library, oldest first
#   DEBIAN_ARCHIVE     the archive to take it from (default: the machine's
#                      apt configuration's)
#   RELEASE_DIST       where the release goes (default: dist/): a folder that
#                      is missing, empty, or a release of this script
#   RELEASE_WORK       the build folder (default: build/release/): missing,
#                      empty, or this script's
#
# Each library is checked before anything is built: a file of the triple's
# ABI (32-bit ARM, EABI5, soft or hard float), a shared object or archive.
# The same commit gives the same bytes, wherever it is checked out and
# whatever the umask. The release is built beside RELEASE_DIST and takes
# its place in one step, only when it is whole and checked: a failed or
# interrupted run leaves the previous release as it was. It fails if
# anything in it needs a glibc symbol version newer than GLIBC_2.4, the
# base of glibc's 32-bit ARM EABI ports.
set -eu
export LC_ALL=C
# Every file 0644 or 0755 and every folder 0755, whatever the caller's umask.
umask 022
top=$(cd "$(dirname "$0")/.." && pwd -P)
. "$top/scripts/deps.sh"
. "$top/scripts/private_apt.sh"
. "$top/scripts/elf_lib.sh"

die() {
  echo "release: $*" >&2
  exit 1
}

abi_of() {  # abi_of TRIPLE
  case $1 in
    arm-linux-gnueabi) echo armel ;;
    arm-linux-gnueabihf) echo armhf ;;
  esac
}
float_of() {  # float_of ABI
  case $1 in armel) echo soft-float ;; armhf) echo hard-float ;; esac
}
# The variables' suffix for TRIPLE's ABI: ARMEL, ARMHF.
abi_suffix() { abi_of "$1" | tr '[:lower:]' '[:upper:]'; }

# --- What the run is given, checked before anything is built ---------------

# Each triple once, in the order given.
[ $# -gt 0 ] || set -- arm-linux-gnueabi arm-linux-gnueabihf
triples=$(printf '%s\n' "$@" | awk '!seen[$0]++' | paste -sd ' ')
packages="cmake make python3"
for triple in $triples; do
  case $triple in
    arm-linux-gnueabi|arm-linux-gnueabihf) ;;
    *) die "no ABI $triple: arm-linux-gnueabi or arm-linux-gnueabihf" ;;
  esac
  packages="$packages g++-$triple binutils-$triple"
done
count=$(echo "$triples" | wc -w)
if [ -n "${CROSS_SYSROOT:-}" ] && [ "$count" -ne 1 ]; then
  die "CROSS_SYSROOT is the root of one ABI: name its triple" \
    "(./scripts/release.sh arm-linux-gnueabihf)"
fi

# The latest time a ustar member can carry (eleven octal digits).
if [ -n "${SOURCE_DATE_EPOCH+set}" ]; then
  case $SOURCE_DATE_EPOCH in
    ''|*[!0-9]*|???????????*) bad_date=1 ;;
    *) bad_date=$(( SOURCE_DATE_EPOCH > 8589934591 )) ;;
  esac
  [ "$bad_date" -eq 0 ] || die "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH is not a time" \
    "the release can carry: seconds since 1970 in decimal digits, at most 8589934591"
fi

# The library variables BASE (DEVICE_LIBRARY, CGI_LIBRARY): one library per
# ABI built, BASE_ARMEL and BASE_ARMHF, or BASE alone for one triple.
check_library_variables() {  # check_library_variables BASE
  local base="$1" t var value given=0
  for t in arm-linux-gnueabi arm-linux-gnueabihf; do
    var=${base}_$(abi_suffix "$t")
    eval "value=\${$var:-}"
    [ -n "$value" ] || continue
    given=$((given + 1))
    case " $triples " in
      *" $t "*) ;;
      *) die "$var is the library for $t, which this run does not build" ;;
    esac
  done
  eval "value=\${$base:-}"
  if [ -n "$value" ]; then
    [ "$count" -eq 1 ] || die "$base is a library of one ABI: name its triple," \
      "or give ${base}_ARMEL and ${base}_ARMHF"
    [ "$given" -eq 0 ] || die "$base and ${base}_$(abi_suffix "$triples") both" \
      "name the $triples library: give one"
  elif [ "$count" -eq 2 ] && [ "$given" -eq 1 ]; then
    die "${base}_ARMEL and ${base}_ARMHF come together: give both, or name the" \
      "one triple"
  fi
}
# library_variable BASE TRIPLE: the variable that names TRIPLE's library,
# or nothing.
library_variable() {
  local var value
  for var in "$1" "$1_$(abi_suffix "$2")"; do
    eval "value=\${$var:-}"
    [ -n "$value" ] && { echo "$var"; return; }
  done
  return 0
}
# check_library VAR TRIPLE: refuses, naming VAR, a library that is missing
# or not of TRIPLE's ABI. Sets $library_file (the file the linker takes)
# and $library_arg (what the build gets: an absolute path, or the name).
check_library() {
  local var="$1" triple="$2" value abi what found
  eval "value=\${$var}"
  abi=$(abi_of "$triple")
  case $value in
    */*)
      if [ ! -e "$value" ]; then
        case $value in
          /*) die "$var=$value: no such file" ;;
          *) die "$var=$value: no such file (a relative path, from $PWD)" ;;
        esac
      fi
      [ -f "$value" ] || die "$var=$value is not a file"
      library_file=$(cd "$(dirname -- "$value")" && pwd -P)/$(basename -- "$value")
      library_arg=$library_file ;;
    *)
      # A name is what the linker makes of -lNAME on its library path.
      if ! found=$("${CROSS_PREFIX:-$triple-}gcc" ${sysroot_flag:+"$sysroot_flag"} -nostdlib -shared \
          -o "$work/probe.so" -Wl,--trace "-l$value" 2>/dev/null); then
        what="the $triple linker finds no lib$value.so nor lib$value.a on its library path"
        [ -e "$value" ] && what="$what (for the file here, write ./$value)"
        die "$var=$value: $what"
      fi
      rm -f "$work/probe.so"
      library_file=$(echo "$found" | head -n 1)
      library_arg=$value ;;
  esac
  # shellcheck disable=SC2046  # the ABI, then the words
  set -- $(library_kind "${CROSS_PREFIX:-$triple-}readelf" "$library_file")
  if [ "$1" != "$abi" ]; then
    shift
    die "$var=$value is $*, not a library of $triple: 32-bit ARM, EABI5," \
      "$(float_of "$abi") ($abi), a shared object or archive"
  fi
}

# The folders it writes. The checkout, a folder holding it, and / are never
# its to fill; each folder must be missing, empty, or its own.
dist=$(realpath -m -- "${RELEASE_DIST:-$top/dist}")
work=$(realpath -m -- "${RELEASE_WORK:-$top/build/release}")
for var in RELEASE_DIST RELEASE_WORK; do
  case $var in RELEASE_DIST) dir=$dist ;; RELEASE_WORK) dir=$work ;; esac
  case $top/ in
    "${dir%/}"/*) die "$var=$dir is the source checkout or holds it: nothing there is touched" ;;
  esac
  [ ! -e "$dir" ] || [ -d "$dir" ] || die "$var=$dir is not a folder: nothing there is touched"
done
case $work/ in "$dist"/*) die "RELEASE_WORK=$work lies inside RELEASE_DIST=$dist" ;; esac
case $dist/ in "$work"/*) die "RELEASE_DIST=$dist lies inside RELEASE_WORK=$work" ;; esac

# The first few entries of a folder, for a message.
entries() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | head -n 5 | paste -sd ' '
}
# not_ours DIR: what in DIR no release of this script made, a line each;
# nothing when DIR is empty or such a release: its MANIFEST says so, and
# its SHA256SUMS names every other file in it, each of which checks.
not_ours() {
  local dir="$1"
  [ -n "$(entries "$dir")" ] || return 0
  if [ "$(head -n 1 "$dir/MANIFEST" 2>/dev/null)" != "sc_ready.cgi release" ] ||
     [ ! -f "$dir/SHA256SUMS" ]; then
    find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n'
    return
  fi
  (cd "$dir" && find . -mindepth 1 \( -type d -empty -o ! -type d ! -path ./SHA256SUMS \) |
    sed 's|^\./||' | sort |
    awk 'NR == FNR { sub(/^[0-9a-f]+  /, ""); listed[$0] = 1; next }
         !($0 in listed) { print $0 " (not in its SHA256SUMS)" }' SHA256SUMS -
   find . -mindepth 1 ! -type d ! -type f | sed 's|^\./||; s|$| (not a file)|'
   sha256sum -c --quiet SHA256SUMS 2>/dev/null | sed -n 's/: FAILED.*/ (changed since it was released)/p')
}
if [ -d "$dist" ]; then
  foreign=$(not_ours "$dist")
  [ -z "$foreign" ] || die "RELEASE_DIST=$dist holds what no release of this script made," \
    "so nothing there is touched: $(echo "$foreign" | head -n 5 | paste -sd ';' | sed 's/;/; /g')." \
    "Name a missing or empty folder, or one that holds such a release."
  [ "$(stat -c %d "$dist")" = "$(stat -c %d "$(dirname "$dist")")" ] ||
    die "RELEASE_DIST=$dist is a mount point, which cannot be replaced: name a folder inside it"
fi
if [ -d "$work" ] && [ -n "$(entries "$work")" ] && [ ! -f "$work/.release-work" ]; then
  die "RELEASE_WORK=$work holds what this script did not make, so nothing there is" \
    "touched: $(entries "$work")"
fi
# The new release is made beside RELEASE_DIST, on its file system, in a
# folder git ignores; whatever an interrupted run leaves there, the next
# clears.
stage=$(dirname "$dist")/.$(basename "$dist").new
if [ -e "$stage" ] && [ ! -f "$stage/.release-stage" ]; then
  die "$stage, where the release is made, holds what this script did not make:" \
    "$(entries "$stage")"
fi
# shellcheck disable=SC2086
need_packages $packages
mkdir -p "$work"
echo "scripts/release.sh's build folder: it removes what it made here" > "$work/.release-work"
log=$work/release.log
: > "$log"

sysroot_flag=
if [ -n "${CROSS_SYSROOT:-}" ] && [ "$CROSS_SYSROOT" != "/usr/$triples" ]; then
  sysroot_flag=--sysroot=$CROSS_SYSROOT
fi
for base in DEVICE_LIBRARY CGI_LIBRARY; do
  check_library_variables "$base"
  for triple in $triples; do
    var=$(library_variable "$base" "$triple")
    # shellcheck disable=SC2034  # read through eval below
    library_arg='' library_file=''
    [ -n "$var" ] && check_library "$var" "$triple"
    # DEVICE_LIBRARY_arm_linux_gnueabihf: what the build of each triple
    # gets; DEVICE_LIBRARY_FILE_arm_linux_gnueabihf: the file it links.
    eval "${base}_$(echo "$triple" | tr - _)=\$library_arg"
    eval "${base}_FILE_$(echo "$triple" | tr - _)=\$library_file"
  done
done

for triple in arm-linux-gnueabi arm-linux-gnueabihf; do
  case " $triples " in *" $triple "*) continue ;; esac
  [ -d "$dist/$triple" ] && echo "release: NOTE: $dist holds the $triple release, which" \
    "goes: this run makes $triples alone (name both triples to keep both)"
done

# Two folders swapped in one step (renameat2 RENAME_EXCHANGE), so that at
# every moment RELEASE_DIST holds a whole release.
exchange() {  # exchange A B
  python3 -c 'import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))' "$1" "$2"
}
rm -rf "$stage"
mkdir -p "$stage/a" "$stage/b"
echo "scripts/release.sh's staging folder: it removes it at will" > "$stage/.release-stage"
echo '*' > "$stage/.gitignore"
exchange "$stage/a" "$stage/b" 2>> "$log" ||
  die "the file system of $(dirname "$dist") cannot swap two folders in one step" \
    "(renameat2 RENAME_EXCHANGE), which replacing a release takes: name a RELEASE_DIST" \
    "on another (ext4, xfs, btrfs, tmpfs)"
rmdir "$stage/a" "$stage/b"
new=$stage/release
mkdir "$new"

# The commit the sources are: their own checkout's (not that of a
# repository that merely holds the tree), or the one `git archive` wrote
# into scripts/source-commit, or none. A checkout owned by another user is
# read all the same (safe.directory): this script is that checkout's, so
# trusting its git configuration trusts nothing more.
in_git() { git -c safe.directory="$top" -C "$top" "$@"; }
if [ -e "$top/.git" ] && [ "$(in_git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
  commit=$(in_git rev-parse HEAD)
  commit_date=$(in_git log -1 --format=%ct)
  commit_line=$commit
  [ -z "$(in_git status --porcelain)" ] || commit_line="$commit (with uncommitted changes)"
else
  commit=$(sed -n 's/^commit \([0-9a-f]\{40\}\)$/\1/p' "$top/scripts/source-commit")
  commit_date=$(sed -n 's/^date \([0-9]\{1,\}\)$/\1/p' "$top/scripts/source-commit")
  commit_line="$commit (as git archive recorded it)"
  [ -n "$commit" ] || commit_line="none (neither a git checkout nor a source archive of one)"
fi
: "${SOURCE_DATE_EPOCH:=$commit_date}"
[ -n "$SOURCE_DATE_EPOCH" ] || die "no commit to take the time of the files from: set SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH

# The suites to try for an old C library, oldest first.
SUITES=${RELEASE_SUITES:-buster bullseye bookworm}

# fetch_libc: unpacks the cross C library packages of the oldest suite
# that has them into $work/libc/<suite>/; sets $suite and $libc_root and
# writes the packages' lines of the manifest to $work/libc.manifest.
fetch_libc() {
  : > "$work/bom.facts"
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
        set -- "$(dpkg-deb -f "$deb" Package)" "$(dpkg-deb -f "$deb" Version)" \
          "$(sha256sum < "$deb" | cut -d' ' -f1)"
        printf '  %s %s sha256 %s\n' "$@" >> "$work/libc.manifest"
        printf 'libc\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" \
          "$(dpkg-deb -f "$deb" Architecture)" "$3" "$suite" >> "$work/bom.facts"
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
  : > "$work/bom.facts"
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

# given BASE TRIPLE: what BASE gave TRIPLE's build (empty: ours); given
# BASE_FILE TRIPLE: the file it links.
given() {
  eval "echo \"\${$1_$(echo "$2" | tr - _)}\""
}

# linked_line ROLE FILE WHO: a library the program links, for the
# manifest (its soname, or that it is an archive, and its sha256) and the
# bill of materials.
linked_line() {
  local name soname hash
  name=$(basename "$2")
  soname=$(soname "${prefix}readelf" "$2" 2>/dev/null)
  hash=$(sha256sum < "$2" | cut -d' ' -f1)
  printf 'linked\t%s\t%s\t%s\t%s\t%s\t%s\n' "$triple" "$1" "$name" "${soname:--}" \
    "$hash" "$3" >> "$work/bom.facts"
  echo "${soname:-$name, an archive}, sha256 $hash"
}

status=0
standin=
version=
for triple in $triples; do
  build=$work/$triple
  root=$new/$triple
  device=$(given DEVICE_LIBRARY "$triple")
  cgi=$(given CGI_LIBRARY "$triple")
  set -- -DDEVICE_LIBRARY="$device" -DCGI_LIBRARY="$cgi"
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
  # The project's version, from the one place the build has it.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  prefix=$(sed -n 's/^CROSS_PREFIX:STRING=//p' "$build/CMakeCache.txt")
  components="program development"
  manifest=$work/manifest.$triple
  {
    echo "$triple:"
    for tool in g++ ld; do
      line=$("${prefix}$tool" --version | head -n 1)
      role=compiler
      [ "$tool" = ld ] && role=binutils
      printf 'tool\t%s\t%s\t%s\t%s\t%s\n' "$triple" "$role" "${prefix}$tool" \
        "${line##* }" "$line" >> "$work/bom.facts"
      echo "  $role: $line"
    done
    if [ -n "$device" ]; then
      var=$(library_variable DEVICE_LIBRARY "$triple")
      echo "  device library: $(linked_line device "$(given DEVICE_LIBRARY_FILE "$triple")" "$var"), the device's own ($var)"
    else
      components="$components device_standin"
      standin="$standin $triple"
      echo "  device library: $(linked_line device "$build/standin/device_library/libdevice_standin.so" stand-in)," \
        "the stand-in: for emulated devices and tests only; a device image needs a release built with the device's library"
    fi
    if [ -n "$cgi" ]; then
      var=$(library_variable CGI_LIBRARY "$triple")
      echo "  CGI library: $(linked_line cgi "$(given CGI_LIBRARY_FILE "$triple")" "$var"), given ($var)"
    else
      for archive in libcgi_library_main.a libcgi_library.a; do
        echo "  CGI library: $(linked_line cgi "$build/standin/cgi_library/$archive" ours), ours (standin/cgi_library)"
      done
    fi
  } > "$manifest"
  for component in $components; do
    DESTDIR="$root" cmake --install "$build" --strip --component "$component" \
      >> "$log" 2>&1 || die "installing $component for $triple failed; see $log"
  done
  normalise "$root"
  tar -C "$new" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" --format=ustar -cf - "$triple" |
    gzip -9 -n > "$new/sc_ready_cgi-$version-$triple.tar.gz"

  echo "  ELF files:" >> "$manifest"
  for elf in $(cd "$new" && find "$triple" -type f \( -name '*.cgi' -o -name '*.so*' \) | sort); do
    newest=$(newest_glibc "${prefix}readelf" "$new/$elf")
    needed=$(needed_libraries "${prefix}readelf" "$new/$elf" | tr '\n' ' ')
    echo "    $elf: $(wc -c < "$new/$elf") bytes, needs ${needed}${newest:-no GLIBC version}" >> "$manifest"
    case $newest in
      ''|GLIBC_2.4|GLIBC_2.[0-3]|GLIBC_2.[0-3].*) ;;
      *) echo "FAIL: $elf needs $newest"; status=1 ;;
    esac
    [ "${elf##*/}" = sc_ready.cgi ] || continue
    case " $needed" in
      *" libdevice_standin"*)
        if [ -n "$device" ]; then
          echo "FAIL: $triple's program needs the stand-in, not the device's library"
          status=1
        fi ;;
    esac
    printf '%-20s %7d bytes, needs %s\n' "$triple" "$(wc -c < "$new/$elf")" "$newest"
  done
done
[ "$status" -eq 0 ] || die "the release was not taken; $dist is as it was"

{
  echo "sc_ready.cgi release"
  echo "version: $version"
  echo "commit: $commit_line"
  echo "source date: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
  echo "bill of materials: sc_ready_cgi-$version.cdx.json (CycloneDX 1.5)"
  echo "C library: $libc_line"
  [ -z "${CROSS_SYSROOT:-}" ] && cat "$work/libc.manifest"
  for triple in $triples; do cat "$work/manifest.$triple"; done
} > "$new/MANIFEST"
printf 'project\tsc_ready_cgi\t%s\t%s\t%s\n' "$version" "${commit:--}" "$SOURCE_DATE_EPOCH" \
  >> "$work/bom.facts"
python3 "$top/scripts/release_bom.py" "$work/bom.facts" "$new" \
  "$new/sc_ready_cgi-$version.cdx.json" || die "the bill of materials could not be written"
normalise "$new"
# Every file of the release, the unpacked trees' included.
(cd "$new" && find . -type f | sed 's|^\./||' | sort | xargs -d '\n' sha256sum -- > "$stage/SHA256SUMS" &&
  mv "$stage/SHA256SUMS" SHA256SUMS && sha256sum -c --quiet --strict SHA256SUMS) ||
  die "the checksums do not check"

# Whole and checked: it takes the place of the previous release in one
# step; the previous one, now in the staging folder, goes with it.
if [ -e "$dist" ]; then
  exchange "$new" "$dist" || die "the release could not take the place of $dist"
else
  mkdir -p "$(dirname "$dist")"
  mv -T "$new" "$dist"
fi
rm -rf "$stage"
echo "release: $(cd "$dist" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort | tr '\n' ' ')in $dist"
if [ -n "$standin" ]; then
  echo "release: NOTE: built with the stand-in device library, for emulated"
  echo "release: devices and tests only. For a device image, build it with the"
  echo "release: device's own: DEVICE_LIBRARY_ARMEL=/sdk/armel/libdevice.so DEVICE_LIBRARY_ARMHF=/sdk/armhf/libdevice.so $0"
fi
