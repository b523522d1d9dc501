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

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
