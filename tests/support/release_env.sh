# shellcheck shell=bash
# What a release is built from is the release test's to say: the
# variables the release reads, unset (LDFLAGS too, which its links take),
# and its cache the test's own. PYTHONDONTWRITEBYTECODE too: a release
# must leave the checkout as it was without it.
#
#   . release_env.sh; release_env WORK
release_env() {
  unset CROSS_SYSROOT CROSS_PREFIX DEVICE_LIBRARY CGI_LIBRARY SOURCE_DATE_EPOCH \
    RELEASE_DIST RELEASE_WORK RELEASE_SUITES DEBIAN_ARCHIVE DEVICE_LIBRARY_ARMEL \
    DEVICE_LIBRARY_ARMHF CGI_LIBRARY_ARMEL CGI_LIBRARY_ARMHF LDFLAGS PYTHONDONTWRITEBYTECODE
  export XDG_CACHE_HOME=$1/cache
}
