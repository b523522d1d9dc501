# shellcheck shell=sh disable=SC2034  # the lists are for the scripts that source this
# Debian packages the scripts need, and how they get them: installed when
# run as root, otherwise named, and the script stops.
BUILD_PACKAGES="cmake g++ make googletest"
TEST_PACKAGES="$BUILD_PACKAGES lighttpd curl binutils valgrind procps git
  clang clang-format libclang-rt-14-dev g++-arm-linux-gnueabi g++-arm-linux-gnueabihf
  qemu-user libbenchmark-dev wrk busybox apache2 nginx fcgiwrap civetweb python3
  chromium python3-websocket qemu-system-arm cpio device-tree-compiler pkgconf
  shellcheck strace nodejs"
BENCH_PACKAGES="$BUILD_PACKAGES lighttpd curl libbenchmark-dev wrk
  g++-arm-linux-gnueabihf qemu-user qemu-system-arm cpio device-tree-compiler"
SERVE_PACKAGES="$BUILD_PACKAGES lighttpd curl"

# npm comes with nodejs from some archives and apart from it in Debian's.
need_npm() {
  command -v npm > /dev/null || need_packages npm
}

need_packages() {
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
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
    if [ -n "$no_start" ]; then rm -f /usr/sbin/policy-rc.d; fi
  else
    echo "missing Debian packages:$missing" >&2
    echo "install them with: sudo apt-get install$missing" >&2
    exit 1
  fi
}
