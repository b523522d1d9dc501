#!/bin/bash
# What a release run never loses, however it is run (scripts/release.sh,
# armhf):
#   - two runs started together into one RELEASE_DIST, at several offsets,
#     from one checkout and from two: both release, one after the other,
#     and a watcher never sees RELEASE_DIST without its MANIFEST;
#   - a file written into RELEASE_DIST while a run builds, at each phase,
#     stays where it was, beside the previous release as it was; the run
#     fails, naming the file and where it kept the new release;
#   - a run that waited for another checks, and swaps, the release the
#     other left, not the folder it waited on;
#   - a run killed in any phase leaves the previous release as it was and
#     nothing but its staging folder, which the next run clears; runs
#     ended by SIGTERM or SIGINT while they build leave nothing else;
#   - another user who keeps planting symbolic links at every name beside
#     RELEASE_DIST, in a sticky world-writable folder, gets nothing of the
#     release (as root: the other user is nobody);
#   - a RELEASE_DIST the run cannot read whole, and a bind mount, are
#     refused before anything is built.
#
#   release_guard_test.sh WORK
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mkdir -p "$1" && realpath "$1")
rm -rf "${work:?}"/*
. "$here/../support/check.sh"
. "$here/../support/release_env.sh"
release_env "$work"
release_source "$top" "$work"
triple=arm-linux-gnueabihf
git clone -q "$source" "$work/a"
git clone -q "$source" "$work/b"

# whole DIR: "whole" when DIR holds one release and nothing else.
whole() {
  (cd "$1" && [ "$(head -n 1 MANIFEST)" = "sc_ready.cgi release" ] &&
    sha256sum -c --quiet --strict SHA256SUMS &&
    [ "$(find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)" = \
      "$(sed 's/^[0-9a-f]*  //' SHA256SUMS | sort)" ] && echo whole)
}
# listing DIR: every entry with its hash, to compare a folder with itself.
listing() { (cd "$1" && find . | sort && find . -type f | sort | xargs -d '\n' sha256sum); }
# wait_for FILE PATTERN: until a line of FILE matches (60 s at most).
wait_for() {
  for _ in $(seq 1 1200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: no line $2 in $1 within 60 s"
  return 1
}

echo "== a first release, which fills the cache"
shared=$work/shared
(cd "$work/a" && RELEASE_DIST=$shared/dist ./scripts/release.sh $triple) > "$work/first.out" 2>&1
check "released" 0 $?
release=$work/release
cp -a "$shared/dist" "$release"

echo "== two runs at once into one RELEASE_DIST"
for checkouts in "a a" "a b"; do
  for offset in 0 0.5 2; do
    what="checkouts $checkouts, the second $offset s later"
    read -r one two <<< "$checkouts"
    (cd "$work/$one" && RELEASE_DIST=$shared/dist ./scripts/release.sh $triple) > "$work/race.1.out" 2>&1 &
    first=$!
    sleep "$offset"
    (cd "$work/$two" && RELEASE_DIST=$shared/dist ./scripts/release.sh $triple) > "$work/race.2.out" 2>&1 &
    second=$!
    gaps=0
    while kill -0 "$first" 2>/dev/null || kill -0 "$second" 2>/dev/null; do
      [ -f "$shared/dist/MANIFEST" ] || gaps=$((gaps + 1))
      sleep 0.02
    done
    wait "$first"; rc1=$?
    wait "$second"; rc2=$?
    check "$what: both released" "0 0" "$rc1 $rc2"
    [ "$rc1 $rc2" = "0 0" ] || tail -n 3 "$work/race.1.out" "$work/race.2.out"
    check "$what: never without a release" 0 "$gaps"
    check "$what: a release, whole" whole "$(whole "$shared/dist")"
    check "$what: nothing left beside it" dist "$(ls -A "$shared")"
  done
done
check "a run that waits says for which" 1 \
  "$(cat "$work"/race.*.out | grep -cm1 "^release: waiting for the release run of pid [0-9]* that holds RELEASE_DIST=$shared/dist$")"

# The second run waited on the folder the first then swapped away: it
# must check, and swap, the one there now. A file written there while it
# builds stays, and so does the first run's release.
mkdir -p "$work/after"
cp -a "$release" "$work/after/dist"
(cd "$work/a" && RELEASE_DIST=$work/after/dist ./scripts/release.sh $triple) > "$work/after.1.out" 2>&1 &
first=$!
sleep 0.5
(cd "$work/b" && RELEASE_DIST=$work/after/dist ./scripts/release.sh $triple) > "$work/after.2.out" 2>&1 &
second=$!
wait "$first"
check "after another: the first released" 0 $?
wait_for "$work/after.2.out" "^release: check "
first_release=$(listing "$work/after/dist")
echo "written while the second built" > "$work/after/dist/added.txt"
wait "$second"
check "after another: the second run fails" 1 $?
check "after another: the file is where it was" "written while the second built" \
  "$(cat "$work/after/dist/added.txt")"
rm -f "$work/after/dist/added.txt"
check "after another: the first run's release is as it was" "$first_release" \
  "$(listing "$work/after/dist")"

echo "== a file written into RELEASE_DIST while a run builds"
# kept_message DIST WHEN: the run's last line, the kept folder's name
# (random) as XXXX.
kept_message() {
  echo "release: RELEASE_DIST=$1 holds what no release of this script made, which $2: added.txt (not in its SHA256SUMS). It and the previous release are as they were; the new release is kept in $(dirname "$1")/.dist.kept-XXXX/release"
}
# Written once the line of the phase before is out, so in the phase named.
declare -A after=([fetch]=check [configure]=fetch [build]=configure [install]=build [package]=install)
for phase in "${!after[@]}"; do
  mkdir -p "$work/phase-$phase"
  cp -a "$release" "$work/phase-$phase/dist"
  (cd "$work/a" && RELEASE_DIST=$work/phase-$phase/dist RELEASE_WORK=$work/phase-$phase/work \
    ./scripts/release.sh $triple) > "$work/phase-$phase.out" 2>&1 &
  echo $! > "$work/phase-$phase.pid"
done
for phase in "${!after[@]}"; do
  { wait_for "$work/phase-$phase.out" "^release: ${after[$phase]} " &&
    echo "written during $phase" > "$work/phase-$phase/dist/added.txt"; } &
done
# At the swap: once the new release is copied beside RELEASE_DIST (its
# checks done), and while the exchange is held, so that only the check of
# what comes out of RELEASE_DIST can see the file.
phase=publish
mkdir -p "$work/phase-$phase"
cp -a "$release" "$work/phase-$phase/dist"
(cd "$work/a" && RELEASE_DIST=$work/phase-$phase/dist RELEASE_WORK=$work/phase-$phase/work \
  strace -f -qq -o /dev/null -P "$work/phase-$phase" -e trace=renameat2 \
  -e inject=renameat2:delay_enter=2000000 ./scripts/release.sh $triple) > "$work/phase-$phase.out" 2>&1 &
echo $! > "$work/phase-$phase.pid"
for _ in $(seq 1 1200); do
  [ -n "$(find "$work/phase-$phase" -path '*/.dist.new-*/release/sc_ready_cgi-*.cdx.json' 2>/dev/null)" ] && break
  sleep 0.05
done
sleep 1
echo "written during $phase" > "$work/phase-$phase/dist/added.txt"
for phase in "${!after[@]}" publish; do
  wait "$(cat "$work/phase-$phase.pid")"
  check "$phase: the run fails" 1 $?
  when="was written into it while this run built"
  [ "$phase" = publish ] && when="was written into it as the new release took its place"
  check "$phase: it says why, and where the new release is" "$(kept_message "$work/phase-$phase/dist" "$when")" \
    "$(tail -n 1 "$work/phase-$phase.out" | sed 's/\.dist\.kept-[0-9a-f]*/.dist.kept-XXXX/')"
  check "$phase: the file is where it was" "written during $phase" "$(cat "$work/phase-$phase/dist/added.txt")"
  rm "$work/phase-$phase/dist/added.txt"
  check "$phase: the previous release is as it was" "$(listing "$release")" "$(listing "$work/phase-$phase/dist")"
  check "$phase: the new release is kept, whole" whole "$(whole "$work/phase-$phase"/.dist.kept-*/release)"
done

echo "== runs killed (SIGKILL) in each phase"
# Killed once the line of the phase before is out; in check, once its
# log is open. The previous release stays as it was, what the run left is
# its staging folder alone, and the next run clears it. (Verify and
# publish take milliseconds: release_test.sh kills a run at the swap
# itself, held there by strace.)
declare -A killed_after=([check]='' [fetch]=check [configure]=fetch [build]=configure
  [install]=build [package]=install)
for phase in "${!killed_after[@]}"; do
  mkdir -p "$work/kill-$phase"
  cp -a "$release" "$work/kill-$phase/dist"
  (cd "$work/a" && exec setsid env RELEASE_DIST="$work/kill-$phase/dist" \
    RELEASE_WORK="$work/kill-$phase/work" ./scripts/release.sh $triple) \
    > "$work/kill-$phase.out" 2>&1 &
  run=$!
  {
    if [ -n "${killed_after[$phase]}" ]; then
      wait_for "$work/kill-$phase.out" "^release: ${killed_after[$phase]} "
    else
      for _ in $(seq 1 1200); do
        [ -n "$(ls "$work/kill-$phase/work/logs" 2>/dev/null)" ] && break
        sleep 0.01
      done
    fi
    kill -KILL -- "-$run"
  } &
  echo "$run" > "$work/kill-$phase.pid"
done
for phase in "${!killed_after[@]}"; do
  { wait "$(cat "$work/kill-$phase.pid")"; } 2>/dev/null
  check "killed in $phase: it did not finish" "" "$(grep '^release: publish ' "$work/kill-$phase.out")"
  check "killed in $phase: the previous release is as it was" "$(listing "$release")" \
    "$(listing "$work/kill-$phase/dist")"
  check "killed in $phase: it left its staging folder at most" "" \
    "$(find "$work/kill-$phase" -mindepth 1 -maxdepth 1 ! -name dist ! -name work ! -name '.dist.new-*')"
  (cd "$work/a" && RELEASE_DIST=$work/kill-$phase/dist RELEASE_WORK=$work/kill-$phase/work \
    ./scripts/release.sh $triple) > "$work/kill-$phase.next.out" 2>&1 &
  echo $! > "$work/kill-$phase.pid"
done
for phase in "${!killed_after[@]}"; do
  wait "$(cat "$work/kill-$phase.pid")"
  check "killed in $phase: the next run releases" 0 $?
  check "killed in $phase: and clears what it left" "dist work" \
    "$(find "$work/kill-$phase" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')"
done
check "the checkout is as it was" "" "$(git -C "$work/a" status --porcelain)"

echo "== runs ended by SIGTERM and SIGINT while they build"
for signal in TERM INT; do
  mkdir -p "$work/signal-$signal"
  cp -a "$release" "$work/signal-$signal/dist"
  # A background job starts with SIGINT ignored; a user's Ctrl-C does not.
  (cd "$work/a" && exec env --default-signal=INT RELEASE_DIST="$work/signal-$signal/dist" \
    RELEASE_WORK="$work/signal-$signal/work" ./scripts/release.sh $triple) \
    > "$work/signal-$signal.out" 2>&1 &
  run=$!
  wait_for "$work/signal-$signal.out" "^release: configure "
  kill -"$signal" "$run"
  wait "$run"
  check "SIG$signal: the run fails" 1 "$(($? != 0))"
  check "SIG$signal: the previous release is as it was" "$(listing "$release")" \
    "$(listing "$work/signal-$signal/dist")"
  check "SIG$signal: nothing left beside it" "dist work" \
    "$(find "$work/signal-$signal" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')"
done

if [ "$(id -u)" -eq 0 ]; then
  echo "== another user plants links beside RELEASE_DIST, in a sticky folder"
  # Where nobody can reach it, whatever the folders above WORK allow.
  reach=$(mktemp -d /tmp/release-guard.XXXXXX)
  chmod 0755 "$reach"
  sticky=$reach/sticky
  trap_dir=$reach/trap
  mkdir -m 1777 "$sticky"
  mkdir -m 0777 "$trap_dir"
  chown nobody:nogroup "$trap_dir"
  cp -a "$release" "$sticky/dist"
  # Every name there is, and every name a staging folder or lock might
  # take, is a link into nobody's folder, as fast as it can.
  # shellcheck disable=SC2016  # its own script
  setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c '
    end=$((SECONDS + 120))
    while [ ! -e "$3/stop" ] && [ $SECONDS -lt $end ]; do
      for name in $(ls -A "$1") .dist.new .dist.lock .dist.new.lock dist.new .dist.tmp .dist.old; do
        ln -s "$2/$name" "$1/$name" 2>/dev/null
      done
    done' sh "$sticky" "$trap_dir" "$reach" &
  planter=$!
  sleep 0.5
  (cd "$work/a" && RELEASE_DIST=$sticky/dist RELEASE_WORK=$work/sticky-work \
    ./scripts/release.sh $triple) > "$work/sticky.out" 2>&1
  check "released" 0 $?
  touch "$reach/stop"
  wait "$planter"
  check "the release is whole" whole "$(whole "$sticky/dist")"
  check "the other user's folder got nothing" "" "$(find "$trap_dir" -mindepth 1)"
  check "nothing of the run's is left beside it" "" \
    "$(find "$sticky" -mindepth 1 -maxdepth 1 ! -name dist ! \( -type l -user nobody \))"
  check "the links were there to follow" 1 "$(find "$sticky" -maxdepth 1 -type l -name .dist.new | wc -l)"
  rm -rf "$reach"
else
  echo "(another user's links: not tried, the test does not run as root)"
fi

echo "== folders a run cannot take whole, refused before anything is built"
# As root, the run does without the capabilities that read past modes.
as_user=()
caps=-dac_override,-dac_read_search
[ "$(id -u)" -eq 0 ] && as_user=(setpriv "--inh-caps=$caps" "--bounding-set=$caps")
# refused_dist WHAT MESSAGE DIST [COMMAND...]: the run into DIST (by
# COMMAND, default the release itself) fails with MESSAGE, builds nothing
# and leaves DIST as it was.
refused_dist() {
  local what=$1 message=$2 dist=$3 before out rc
  shift 3
  before=$(listing "$dist" 2>&1)
  out=$(cd "$work/a" && RELEASE_DIST=$dist RELEASE_WORK=$work/refused-work \
    "${@:-./scripts/release.sh}" $triple 2>&1)
  rc=$?
  check "$what: refused" 1 "$rc"
  check "$what: says why" "release: $message" "$(echo "$out" | tail -n 1)"
  check "$what: nothing built" "" "$(echo "$out" | grep '^release: fetch')"
  check "$what: nothing touched" "$before" "$(listing "$dist" 2>&1)"
}
unreadable=$work/unreadable/dist
mkdir -p "$work/unreadable"
cp -a "$release" "$unreadable"
chmod 0 "$unreadable/$triple/usr"
refused_dist "a folder inside it unreadable" \
  "RELEASE_DIST=$unreadable cannot be read entirely: $triple/usr (Permission denied): nothing there is touched" \
  "$unreadable" "${as_user[@]}" ./scripts/release.sh
chmod 0755 "$unreadable/$triple/usr"
chmod 0 "$unreadable"
refused_dist "the folder itself unreadable" \
  "RELEASE_DIST=$unreadable cannot be read (Permission denied): nothing there is touched" \
  "$unreadable" "${as_user[@]}" ./scripts/release.sh
chmod 0755 "$unreadable"
if [ "$(id -u)" -eq 0 ]; then
  mounted=$work/mounted/dist
  mkdir -p "$work/mounted" "$work/elsewhere"
  cp -a "$release" "$mounted"
  cp -a "$release" "$work/elsewhere/dist"
  # In a mount namespace of its own: nothing outlives the run.
  bind() {  # bind SOURCE TARGET COMMAND...
    # shellcheck disable=SC2016  # its own script
    unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$@"
  }
  refused_dist "a bind mount" \
    "RELEASE_DIST=$mounted is or holds a mount point ($mounted), which cannot be replaced: name a folder that is none" \
    "$mounted" bind "$work/elsewhere/dist" "$mounted" ./scripts/release.sh
  refused_dist "a bind mount inside it" \
    "RELEASE_DIST=$mounted is or holds a mount point ($mounted/$triple), which cannot be replaced: name a folder that is none" \
    "$mounted" bind "$work/elsewhere/dist/$triple" "$mounted/$triple" ./scripts/release.sh
else
  echo "(bind mounts: not tried, the test does not run as root)"
fi

echo "== RELEASE_DIST replaced while a run builds"
# A person moves RELEASE_DIST aside and makes another with a file in it.
mkdir -p "$work/moved"
cp -a "$release" "$work/moved/dist"
(cd "$work/a" && RELEASE_DIST=$work/moved/dist RELEASE_WORK=$work/moved/work \
  ./scripts/release.sh $triple) > "$work/moved.out" 2>&1 &
run=$!
wait_for "$work/moved.out" "^release: configure "
mv "$work/moved/dist" "$work/moved/dist.bak"
mkdir "$work/moved/dist"
echo "mine" > "$work/moved/dist/mine.txt"
wait "$run"
check "replaced: the run fails" 1 $?
check "replaced: it says so, and where the new release is" \
  "release: RELEASE_DIST=$work/moved/dist is not the folder this run checked: it was moved or replaced while the run built. What is there is as it was; the new release is kept in $work/moved/.dist.kept-XXXX/release" \
  "$(tail -n 1 "$work/moved.out" | sed 's/\.dist\.kept-[0-9a-f]*/.dist.kept-XXXX/')"
check "replaced: the person's file is where it was" "mine" "$(cat "$work/moved/dist/mine.txt")"
check "replaced: what was moved aside is as it was" "$(listing "$release")" "$(listing "$work/moved/dist.bak")"
check "replaced: the new release is kept, whole" whole "$(whole "$work/moved"/.dist.kept-*/release)"
rm "$work/moved/dist/mine.txt"
(cd "$work/a" && RELEASE_DIST=$work/moved/dist RELEASE_WORK=$work/moved/work \
  ./scripts/release.sh $triple) > "$work/moved.next.out" 2>&1
check "replaced: the next run names the kept folder" 1 \
  "$(grep -c "^release: NOTE: $work/moved/.dist.kept-[0-9a-f]* holds what a run kept aside: look, and remove it$" "$work/moved.next.out")"

echo "== a file written just before the swap, the run killed just after it"
# strace holds the exchange 2 s before it and 3 s after it: the file goes
# in before, the kill comes after.
mkdir -p "$work/swapkill"
cp -a "$release" "$work/swapkill/dist"
before_inode=$(stat -c %i "$work/swapkill/dist")
(cd "$work/a" && exec setsid env RELEASE_DIST="$work/swapkill/dist" \
  RELEASE_WORK="$work/swapkill/work" strace -f -qq -o /dev/null -P "$work/swapkill" \
  -e trace=renameat2 -e inject=renameat2:delay_enter=2000000:delay_exit=3000000 \
  ./scripts/release.sh $triple) > "$work/swapkill.out" 2>&1 &
run=$!
for _ in $(seq 1 1200); do
  [ -n "$(find "$work/swapkill" -path '*/.dist.new-*/.release-swap' 2>/dev/null)" ] && break
  sleep 0.05
done
sleep 0.5
echo "written just before the swap" > "$work/swapkill/dist/added.txt"
sleep 2.5
kill -KILL -- "-$run"
{ wait "$run"; } 2>/dev/null
check "killed after the swap: the new release is in place" whole "$(whole "$work/swapkill/dist")"
check "killed after the swap: the folder there is the new one" 1 \
  "$([ "$(stat -c %i "$work/swapkill/dist")" = "$before_inode" ]; echo $?)"
(cd "$work/a" && RELEASE_DIST=$work/swapkill/dist RELEASE_WORK=$work/swapkill/work \
  ./scripts/release.sh $triple) > "$work/swapkill.next.out" 2>&1
check "the next run releases" 0 $?
check "it says on the terminal where the file is kept" 1 \
  "$(grep -c "^release: NOTE: a run that died as it replaced RELEASE_DIST left what was there beside the release it replaced (added.txt (not in its SHA256SUMS)): it is kept in $work/swapkill/.dist.kept-[0-9a-f]*$" "$work/swapkill.next.out")"
check "the file is kept" "written just before the swap" "$(cat "$work/swapkill"/.dist.kept-*/release/added.txt)"

if [ "$(id -u)" -eq 0 ]; then
  echo "== another user's links and folders on the paths, their locks"
  reach=$(mktemp -d /tmp/release-guard.XXXXXX)
  chmod 0755 "$reach"
  mkdir -m 1777 "$reach/sticky"
  mkdir -m 0755 "$reach/theirs"
  chown nobody:nogroup "$reach/theirs"
  for name in dist work cache; do
    setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s "$reach/theirs" "$reach/sticky/$name"
  done
  # refused_as WHAT MESSAGE VAR=VALUE...: refused before anything is fetched,
  # and nobody's folder gets nothing.
  refused_as() {
    local what=$1 message=$2 out rc
    shift 2
    out=$(cd "$work/a" && env RELEASE_DIST="$work/own-dist" RELEASE_WORK="$work/own-work" "$@" \
      ./scripts/release.sh $triple 2>&1)
    rc=$?
    check "$what: refused" 1 "$rc"
    check "$what: says why" "release: $message" "$(echo "$out" | tail -n 1)"
    check "$what: nothing fetched" "" "$(echo "$out" | grep '^release: fetch')"
    check "$what: their folder got nothing" "" "$(find "$reach/theirs" -mindepth 1)"
  }
  refused_as "nobody's link at RELEASE_DIST" \
    "RELEASE_DIST=$reach/theirs: $reach/theirs is nobody's, so another user could put what they like in its place: name a folder on a path only you and root can change" \
    RELEASE_DIST="$reach/sticky/dist"
  refused_as "nobody's link at RELEASE_WORK" \
    "RELEASE_WORK=$reach/theirs: $reach/theirs is nobody's, so another user could put what they like in its place: name a folder on a path only you and root can change" \
    RELEASE_WORK="$reach/sticky/work"
  refused_as "nobody's link at the cache" \
    "the cache $reach/sticky/cache/sc_ready_cgi/release: $reach/theirs is nobody's, so another user could put what they like in its place: name a folder on a path only you and root can change" \
    XDG_CACHE_HOME="$reach/sticky/cache"
  # nobody holds what it can open of the run's folders: the run waits for
  # nothing of theirs.
  mkdir -p "$work/held"
  cp -a "$release" "$work/held/dist"
  mkdir -p "$work/held/work"
  cp -a "$work/phase-fetch/work/." "$work/held/work/" 2>/dev/null
  chmod 0755 "$work/held" "$work/held/dist" "$work/held/work"
  holders=()
  for folder in "$work/held/dist" "$work/held/work" "$XDG_CACHE_HOME"; do
    # -o: flock itself holds the lock, and its end ends it.
    setpriv --reuid=nobody --regid=nogroup --clear-groups flock -n -o "$folder" sleep 600 &
    holders+=($!)
  done
  for lock in "$work/held/work/.release-lock" "$XDG_CACHE_HOME"/sc_ready_cgi/release/*/*/lock; do
    # flock's status when it cannot open the file: 66.
    check "nobody cannot open $(basename "$(dirname "$lock")")/$(basename "$lock")" 66 \
      "$(setpriv --reuid=nobody --regid=nogroup --clear-groups flock -n "$lock" true 2>/dev/null; echo $?)"
  done
  (cd "$work/a" && RELEASE_WAIT=20 RELEASE_DIST=$work/held/dist RELEASE_WORK=$work/held/work \
    ./scripts/release.sh $triple) > "$work/held.out" 2>&1
  check "nobody holding the folders' locks: released" 0 $?
  check "nobody holding the folders' locks: the run waited for nothing" "" "$(grep waiting "$work/held.out")"
  for holder in "${holders[@]}"; do
    pkill -P "$holder" sleep
    kill "$holder" 2>/dev/null
  done
  rm -rf "$reach"

  echo "== full and overlaid file systems, in mount namespaces of their own"
  # in_mounts SETUP COMMAND...: COMMAND after the mount commands of SETUP,
  # in a mount namespace that ends with it.
  in_mounts() {
    # shellcheck disable=SC2016  # its own script
    unshare -m sh -c 'eval "$1" && shift && exec "$@"' sh "$@"
  }
  mkdir -p "$work/full/work" "$work/full/out"
  out=$(cd "$work/a" && in_mounts "mount -t tmpfs -o size=64k tmpfs $work/full/work" \
    env RELEASE_DIST="$work/full/out/dist" RELEASE_WORK="$work/full/work/w" ./scripts/release.sh $triple 2>&1)
  check "a full work folder: refused" 1 $?
  check "a full work folder: said, the folder named, no traceback" "yes yes 0" \
    "$(echo "$out" | grep -q "No space left on device" && echo yes) $(echo "$out" | grep -q "$work/full/work/w" && echo yes) $(echo "$out" | grep -c Traceback)"
  check "a full work folder: nothing beside RELEASE_DIST" "" "$(ls -A "$work/full/out")"
  mkdir -p "$work/full/dist-fs"
  size=$(( $(du -sk "$release" | cut -f1) + 64 ))
  # The release, then what the full file system holds, seen inside the
  # namespace.
  # shellcheck disable=SC2016  # its own script
  then_look='./scripts/release.sh arm-linux-gnueabihf; echo "rc $?"; cd "$1" && find . -mindepth 1 -maxdepth 1 | sort; cd dist && sha256sum -c --quiet SHA256SUMS && echo whole'
  out=$(cd "$work/a" && in_mounts "mount -t tmpfs -o size=${size}k tmpfs $work/full/dist-fs && cp -a $release $work/full/dist-fs/dist" \
    env RELEASE_DIST="$work/full/dist-fs/dist" RELEASE_WORK="$work/full/w2" sh -c "$then_look" \
    sh "$work/full/dist-fs" 2>&1)
  check "a full RELEASE_DIST: refused, named, no traceback" "rc 1 1 0" \
    "$(echo "$out" | grep '^rc ') $(echo "$out" | grep -c "release: the new release could not be written in $work/full/dist-fs/.dist.new-[0-9a-f]* (No space left on device); RELEASE_DIST=$work/full/dist-fs/dist is as it was") $(echo "$out" | grep -c Traceback)"
  check "a full RELEASE_DIST: no half copy kept, the release whole" "./dist whole" \
    "$(echo "$out" | sed -n '/^rc /,$p' | sed 1d | paste -sd ' ')"
  mkdir -p "$work/overlay/lower" "$work/overlay/upper-fs"
  cp -a "$release" "$work/overlay/lower/dist"
  out=$(cd "$work/a" && in_mounts "mount -t tmpfs tmpfs $work/overlay/upper-fs && mkdir $work/overlay/upper-fs/u $work/overlay/upper-fs/w $work/overlay/upper-fs/m && mount -t overlay overlay -o lowerdir=$work/overlay/lower,upperdir=$work/overlay/upper-fs/u,workdir=$work/overlay/upper-fs/w $work/overlay/upper-fs/m" \
    env RELEASE_DIST="$work/overlay/upper-fs/m/dist" RELEASE_WORK="$work/overlay/work" ./scripts/release.sh $triple 2>&1)
  check "an overlayfs: refused before the build" \
    "release: the file system of $work/overlay/upper-fs/m is an overlayfs, on which replacing a release in one step can fail: name a RELEASE_DIST on another (ext4, xfs, btrfs, tmpfs)" \
    "$(echo "$out" | tail -n 1)"
  check "an overlayfs: nothing built" "" "$(echo "$out" | grep '^release: fetch')"
else
  echo "(another user's links, full and overlaid file systems: not tried, the test does not run as root)"
fi

echo "== a damaged cache"
cache=$(find "$XDG_CACHE_HOME/sc_ready_cgi/release" -mindepth 2 -maxdepth 2 -name bullseye)
list=$(find "$cache/lists" -name '*_Packages*')
signed=$(find "$cache/lists" -name '*_InRelease')
dist_before=$(listing "$shared/dist")
for damage in "truncated list" "altered list" "altered Release file"; do
  list=$(find "$cache/lists" -name '*_Packages*')
  signed=$(find "$cache/lists" -name '*_InRelease')
  case $damage in
    "truncated list") truncate -s 1000 "$list" ;;
    "altered list") printf 'x' | dd of="$list" bs=1 seek=5000 conv=notrunc 2>/dev/null ;;
    "altered Release file") sed -i 's/^Suite: .*/Suite: elsewhere/' "$signed" ;;
  esac
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$work/a" && RELEASE_DIST=$shared/dist unshare -n ./scripts/release.sh $triple) > "$work/damaged.out" 2>&1
    check "$damage, no network: refused" 1 $?
    check "$damage, no network: it names the file" 1 \
      "$(grep -c -e "^release: the Debian archive .* cannot be reached (and $list does not check against the suite's signed Release file)" \
        -e "^release: the Debian archive .* cannot be reached (and $signed is not signed by Debian's archive key)" "$work/damaged.out")"
    check "$damage, no network: no suite is said to lack the packages" "" \
      "$(grep -h 'lacks' "$work/damaged.out" "$work/a/build/release/release.log")"
    check "$damage, no network: the release is as it was" "$dist_before" "$(listing "$shared/dist")"
  fi
  # With the network: fetched again, and the same bytes.
  (cd "$work/a" && RELEASE_DIST=$shared/dist ./scripts/release.sh $triple) > "$work/damaged.out" 2>&1
  check "$damage: fetched again and released" 0 $?
  check "$damage: the same release" "$dist_before" "$(listing "$shared/dist")"
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
