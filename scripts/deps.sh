# shellcheck shell=sh disable=SC2034  # the lists are for the scripts that source this
# Debian packages the scripts need, and how they get them: installed when
# run as root, otherwise named, and the script stops.
BUILD_PACKAGES="cmake g++ make googletest"
TEST_PACKAGES="$BUILD_PACKAGES lighttpd curl binutils valgrind procps git
  clang clang-format clang-tidy libclang-rt-14-dev g++-arm-linux-gnueabi g++-arm-linux-gnueabihf
  qemu-user libbenchmark-dev wrk busybox apache2 nginx fcgiwrap civetweb python3
  chromium python3-websocket qemu-system-arm cpio device-tree-compiler pkgconf
  shellcheck strace nodejs h2o python3-tomli mini-httpd"
BENCH_PACKAGES="$BUILD_PACKAGES lighttpd curl libbenchmark-dev wrk
  g++-arm-linux-gnueabihf qemu-user qemu-system-arm cpio device-tree-compiler"
SERVE_PACKAGES="$BUILD_PACKAGES lighttpd curl"
# What the emulated ARM926 board's kernel is built from (tests/device/
# boards.sh): installed without recommends, which would upgrade the
# build machine's own kernel headers.
KERNEL_BUILD_PACKAGES="linux-source-6.1 flex bison bc"

# npm comes with nodejs from some archives and apart from it in Debian's.
need_npm() {
  command -v npm > /dev/null || need_packages npm
}

# need_packages [--no-install-recommends] PACKAGE...
need_packages() {
  recommends=
  if [ "${1:-}" = --no-install-recommends ]; then
    recommends=$1
    shift
  fi
  missing=
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
      missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing"
    apt-get update -qq
    # The servers' packages would start system-wide services on port 80;
    # the tests start their own.
    no_start=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
      chmod 755 /usr/sbin/policy-rc.d
      no_start=1
    fi
    # shellcheck disable=SC2086  # a list of names
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $recommends $missing >/dev/null
    if [ -n "$no_start" ]; then rm -f /usr/sbin/policy-rc.d; fi
  else
    echo "missing Debian packages:$missing" >&2
    echo "install them with: sudo apt-get install${recommends:+ $recommends}$missing" >&2
    exit 1
  fi
}
