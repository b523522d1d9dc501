# shellcheck shell=bash
# What a release is built from is the release test's to say: the
# variables the release reads, unset (LDFLAGS too, which its links take),
# and its cache: RELEASE_TEST_CACHE, the one the test command fills once
# for all its release tests, else one of the test's own. A test that
# damages a cache damages a copy. PYTHONDONTWRITEBYTECODE too: a release
# must leave the checkout as it was without it.
#
#   . release_env.sh; release_env WORK
release_env() {
  unset CROSS_SYSROOT CROSS_PREFIX DEVICE_LIBRARY CGI_LIBRARY SOURCE_DATE_EPOCH \
    RELEASE_DIST RELEASE_WORK RELEASE_SUITES DEBIAN_ARCHIVE DEVICE_LIBRARY_ARMEL \
    DEVICE_LIBRARY_ARMHF CGI_LIBRARY_ARMEL CGI_LIBRARY_ARMHF COMPILER_FLAGS \
    COMPILER_FLAGS_ARMEL COMPILER_FLAGS_ARMHF LDFLAGS RELEASE_WAIT PYTHONDONTWRITEBYTECODE \
    DEVICE_LIBRARY_ARMEL_MUSL DEVICE_LIBRARY_ARMHF_MUSL CGI_LIBRARY_ARMEL_MUSL \
    CGI_LIBRARY_ARMHF_MUSL COMPILER_FLAGS_ARMEL_MUSL COMPILER_FLAGS_ARMHF_MUSL
  export XDG_CACHE_HOME=${RELEASE_TEST_CACHE:-$1/cache}
}

# The working tree as a repository of one commit, which the release
# tests clone: what they release is the code as it is, edits not yet
# committed included, from a checkout with .git or without.
#
#   release_source TOP WORK    (sets source: the repository's folder)
release_source() {
  source=$2/source
  rm -rf "$source"
  mkdir -p "$source"
  if [ -d "$1/.git" ]; then
    git -C "$1" ls-files -z --cached --others --exclude-standard
  else
    (cd "$1" && find . -path ./build -prune -o -path ./dist -prune -o -type f -print0 |
      sed -z 's|^\./||')
  fi | (cd "$1" && xargs -0 cp --parents -P -t "$source" 2>/dev/null)
  git -C "$source" init -q
  git -C "$source" add -A
  # The time of the tree's own commit, where it has one.
  date=$(git -C "$1" log -1 --format=%ct 2>/dev/null) || date=1767225600
  GIT_COMMITTER_DATE=@$date git -C "$source" -c user.name=release-test \
    -c user.email=release-test@localhost commit -q --date="@$date" -m "the working tree"
}
