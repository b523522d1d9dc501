# shellcheck shell=sh disable=SC3043  # local: every sh the scripts meet has it
# apt over the machine's own Debian archive, for packages the project
# unpacks but never installs (an older C library, a kernel and BusyBox of
# another architecture): the same archive address, a suite and
# architectures of our choosing, lists and cache of our own. The machine's
# apt configuration and package database are left as they are.
#
#   . private_apt.sh
#   private_apt_setup DIR SUITE [ARCH...] > LOG 2>&1 && private_apt DIR download PKG...
#
# DEBIAN_ARCHIVE, if set, is the archive's address instead.

# The address of the machine's Debian archive, from its apt configuration.
archive_uri() {
  if [ -n "${DEBIAN_ARCHIVE:-}" ]; then
    echo "$DEBIAN_ARCHIVE"
    return
  fi
  # shellcheck disable=SC2016  # apt's own format
  LC_ALL=C apt-get indextargets --format '$(URI)' 'Created-By: Packages' |
    grep '/dists/' | grep -v -e '-security/' -e '-updates/' -e '-backports/' |
    head -n 1 | sed 's|/dists/.*||'
}

# The machine's own suite (bookworm on Debian 12).
archive_suite() {
  # shellcheck disable=SC2016  # apt's own format
  LC_ALL=C apt-get indextargets --format '$(RELEASE)' 'Created-By: Packages' |
    grep -v -e '-security$' -e '-updates$' -e '-backports$' | head -n 1
}

private_apt_options() {  # private_apt_options DIR
  echo "-o Dir::Etc::SourceList=$1/sources.list -o Dir::Etc::SourceParts=/dev/null" \
    "-o Dir::State::Lists=$1/lists -o Dir::Cache=$1/cache" \
    "-o Dir::State::status=/dev/null -o Debug::NoLocking=1" \
    "-o APT::Sandbox::User=root $(cat "$1/arch-options" 2>/dev/null)"
}

# private_apt_setup DIR SUITE [ARCH...]: false when it got no package list
# of SUITE (private_apt_failure tells why); apt's messages on its output.
private_apt_setup() {
  local dir="$1" suite="$2" uri arch first=1
  # apt takes a relative Dir:: setting from its own root.
  case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
  shift 2
  uri=$(archive_uri)
  [ -n "$uri" ] || { echo "no Debian archive in the apt configuration" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
    > "$dir/sources.list"
  : > "$dir/arch-options"
  for arch in "$@"; do
    if [ -n "$first" ]; then
      printf -- '-o APT::Architecture=%s ' "$arch" >> "$dir/arch-options"
      first=
    fi
    printf -- '-o APT::Architectures::=%s ' "$arch" >> "$dir/arch-options"
  done
  # apt-get update says no more than a warning for an archive it cannot
  # reach: the lists tell.
  # shellcheck disable=SC2046
  LC_ALL=C apt-get $(private_apt_options "$dir") update || true
  ls "$dir/lists/"*_Packages* >/dev/null 2>&1
}

# private_apt_failure LOG: why private_apt_setup got no list, from its
# messages in LOG: "no-suite" when the archive answered that it has no
# such suite, "unreachable" for anything else (no answer at all).
private_apt_failure() {
  if grep -qE "does not have a Release file|no longer has a Release file|404 +Not Found" "$1"; then
    echo no-suite
  else
    echo unreachable
  fi
}

# private_apt DIR APT-GET-ARGS...
private_apt() {
  local dir="$1"
  shift
  # shellcheck disable=SC2046
  LC_ALL=C apt-get $(private_apt_options "$dir") "$@"
}

# private_apt_cache DIR APT-CACHE-ARGS...
private_apt_cache() {
  local dir="$1"
  shift
  # shellcheck disable=SC2046
  LC_ALL=C apt-cache $(private_apt_options "$dir") "$@"
}
