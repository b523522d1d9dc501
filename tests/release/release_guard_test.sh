#!/bin/bash
# What a release run never loses, however it is run (scripts/release.sh,
# armhf). Each case stops a run at a hold point of its own (support/hold.sh:
# strace stops the run at a named call; the test reads it there), acts, and
# lets it go on or ends it; nothing waits on a sleep.
#   - runs at once into one RELEASE_DIST, however they name it (one
#     checkout, two, another cache and a link, a bind mount of the parent),
#     wait for each other, saying for which, and both release;
#   - a run that waited for another checks, and swaps, the release the
#     other left, not the folder it waited on;
#   - a file written into RELEASE_DIST while a run builds, at each phase
#     and just before the exchange, stays where it was, beside the previous
#     release as it was; the run fails, naming the file and where it kept
#     the new release;
#   - a run killed in any phase and at the exchange leaves the previous
#     release as it was (or, after the exchange, the new one) and nothing
#     but its staging folder, which the next run clears or, where a
#     person's file came out of RELEASE_DIST or the record of the swap is
#     damaged, keeps aside and says so; runs ended by SIGTERM, SIGINT or
#     SIGHUP say truly which release is in place and leave nothing else;
#     --c-library ended by SIGTERM as it unpacks leaves its folder empty;
#   - RELEASE_DIST replaced while a run builds, or as it exchanges, is put
#     back as it was;
#   - another user gets nothing of the release and runs nothing as the
#     caller: their links in a sticky folder, their folders on the paths
#     (made after the check too), their PATH, TMPDIR and HOME, their locks;
#   - a RELEASE_DIST the run cannot read whole or write beside, a bind
#     mount, full and overlaid file systems, a damaged cache: refused or
#     failed, named, and nothing lost.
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
. "$here/../support/hold.sh"
hold_dir=$work/holds
release_env "$work"
release_source "$top" "$work"
triple=arm-linux-gnueabihf
version=$(sed -n 's/^project(sc_ready_cgi VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
git clone -q "$source" "$work/a"
git clone -q "$source" "$work/b"
as_root=$([ "$(id -u)" -eq 0 ] && echo yes)

# whole DIR: "whole" when DIR holds one release and nothing else.
whole() {
  (cd "$1" && [ "$(head -n 1 MANIFEST)" = "sc_ready.cgi release" ] &&
    sha256sum -c --quiet --strict SHA256SUMS &&
    [ "$(find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)" = \
      "$(sed 's/^[0-9a-f]*  //' SHA256SUMS | sort)" ] && echo whole)
}
# listing DIR: every entry with its hash, to compare a folder with itself.
listing() { (cd "$1" && find . | sort && find . -type f | sort | xargs -d '\n' sha256sum); }
# beside DIR: what lies beside DIR/dist but DIR/work, a name a line.
beside() { find "$1" -mindepth 1 -maxdepth 1 ! -name dist ! -name work -printf '%f\n' | sort; }
# place NAME: a folder NAME holding a copy of the first release.
place() { mkdir -p "$work/$1"; cp -a "$release" "$work/$1/dist"; }
# release_in NAME [VAR=VALUE...]: a run from checkout a into $work/NAME.
release_in() {
  local name=$1
  shift
  bounded "the run into $name" env -C "$work/a" RELEASE_DIST="$work/$name/dist" \
    RELEASE_WORK="$work/$name/work" "$@" ./scripts/release.sh $triple > "$work/$name.out" 2>&1
}
# held NAME PHASE [ENV-OPTION or VAR=VALUE...]: a run into $work/NAME, held in PHASE (the
# call it stops at, the first of its kind the run makes there):
#   check     its staging folder's probe exchange: its folders taken
#   fetch     the suite's folder of the cache opened
#   configure the build folder made afresh
#   build     the built program read, its links done
#   install   the tree made afresh
#   package   the tarball written
#   exchange  the record of the swap on disk (its second: two syncs
#             each, the file and its folder), just before the exchange
held() {
  local name=$1 phase=$2 w=$work/$1/work at options=() vars=()
  shift 2
  for arg; do
    case $arg in -*) options+=("$arg") ;; *) vars+=("$arg") ;; esac
  done
  case $phase in
    check) at=(-e trace=renameat2 -e inject=renameat2:signal=SIGSTOP:when=1) ;;
    fetch) at=(-P "$suite" -e trace=openat -e inject=openat:signal=SIGSTOP:when=1) ;;
    configure) at=(-P "$w/$triple" -e trace=close -e inject=close:signal=SIGSTOP:when=1) ;;
    build) at=(-P "$w/$triple/cgi/sc_ready.cgi" -e trace=openat
      -e inject=openat:signal=SIGSTOP:when=1) ;;
    install) at=(-P "$w/tree" -e trace=close -e inject=close:signal=SIGSTOP:when=1) ;;
    package) at=(-P "$w/tree/sc_ready_cgi-$version-$triple.tar.gz" -e trace=openat
      -e inject=openat:signal=SIGSTOP:when=1) ;;
    exchange) at=(-e trace=fsync -e inject=fsync:signal=SIGSTOP:when=4) ;;
  esac
  hold_start "$name" "${at[@]}" -- env "${options[@]}" -C "$work/a" \
    RELEASE_DIST="$work/$name/dist" RELEASE_WORK="$w" "${vars[@]}" ./scripts/release.sh $triple
}
# The exchange held as it returns (the second renameat2: the first is
# the staging folder's probe).
exchanged="inject=renameat2:delay_exit=$((HOLD_BOUND * 1000000)):when=2"
# kept_name LINE: LINE with the random part of a kept folder's name as XXXX.
kept_name() { printf '%s\n' "$1" | sed 's/\.dist\.kept-[0-9a-f]*/.dist.kept-XXXX/g'; }

echo "== a first release"
release_in first
check "released" 0 $?
release=$work/release
cp -a "$work/first/dist" "$release"
suite=$(find "$XDG_CACHE_HOME/sc_ready_cgi/release" -mindepth 2 -maxdepth 2 -name bullseye)

echo "== runs at once into one RELEASE_DIST, however they name it"
mkdir -p "$work/other-cache"
cp -a "$XDG_CACHE_HOME/." "$work/other-cache/"
# at_once WHAT SECOND-CHECKOUT WAITS-FOR DIST-OF-THE-SECOND [COMMAND...]:
# the first run, held once it holds its folders, and a second into the
# same RELEASE_DIST, which must say it waits for the first, then both
# release one after the other.
at_once() {
  local what=$1 second=$2 waits=$3 named=$4 fd first second_pid
  shift 4
  place race
  held race check
  hold_wait race "$what: the first run" || return
  first=$(hold_main race)
  mkfifo "$work/race.fifo"
  exec {fd}<>"$work/race.fifo"
  (set -o pipefail
   cd "$work/$second" &&
     bounded "$what: the second run" "$@" env RELEASE_DIST="$named" ./scripts/release.sh $triple 2>&1 |
     tee "$work/race.2.out" > "$work/race.fifo") &
  second_pid=$!
  wait_line "$fd" "^release: waiting for the release run of pid $first that holds $waits$" \
    "$what: the second run waits"
  check "$what: the second waits for the first, saying so" \
    "release: waiting for the release run of pid $first that holds $waits" \
    "$(grep '^release: waiting' "$work/race.2.out")"
  hold_go race
  hold_end race
  wait "$second_pid"
  check "$what: both released" "0 0" "$held_rc $?"
  check "$what: a release, whole" whole "$(whole "$work/race/dist")"
  check "$what: nothing left beside it" "" "$(beside "$work/race")"
  exec {fd}<&-
  rm -rf "$work/race" "$work/race.fifo"
}
at_once "one checkout" a "RELEASE_WORK=$work/race/work" "$work/race/dist" \
  env RELEASE_WORK="$work/race/work"
at_once "two checkouts" b "RELEASE_DIST=$work/race/dist" "$work/race/dist"
ln -s "$work/race" "$work/race-link"
at_once "another cache, and a link to its folder" b \
  "RELEASE_DIST=$work/race-link/dist" "$work/race-link/dist" \
  env XDG_CACHE_HOME="$work/other-cache"
if [ -n "$as_root" ]; then
  mkdir -p "$work/race-bind"
  # shellcheck disable=SC2016  # its own script
  at_once "a bind mount of its folder" b "RELEASE_DIST=$work/race-bind/dist" \
    "$work/race-bind/dist" unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    sh "$work/race" "$work/race-bind"
else
  echo "(a bind mount of its folder: not tried, the test does not run as root)"
fi

echo "== after another, a run checks and swaps the release the other left"
place after
held after check
hold_wait after "the first run"
first=$(hold_main after)
mkfifo "$work/after.fifo"
exec {fd}<>"$work/after.fifo"
HOLD_LINES=$work/after.fifo hold_start second -P "$suite" -e trace=openat \
  -e inject=openat:signal=SIGSTOP:when=1 -- env -C "$work/b" RELEASE_DIST="$work/after/dist" \
  ./scripts/release.sh $triple
wait_line "$fd" "^release: waiting for the release run of pid $first" "the second run waits"
hold_go after
hold_end after
check "after another: the first released" 0 "$held_rc"
hold_wait second "the second run, in its fetch"
first_release=$(listing "$work/after/dist")
echo "written while the second built" > "$work/after/dist/added.txt"
hold_go second
hold_end second
check "after another: the second run fails" 1 "$held_rc"
check "after another: it says why" \
  "release: RELEASE_DIST=$work/after/dist holds what no release of this script made, which was written into it while this run built: added.txt (not in its SHA256SUMS). It and the previous release are as they were; the new release is kept in $work/after/.dist.kept-XXXX/release" \
  "$(kept_name "$(tail -n 1 "$hold_dir/second.out")")"
check "after another: the file is where it was" "written while the second built" \
  "$(cat "$work/after/dist/added.txt")"
rm -f "$work/after/dist/added.txt"
check "after another: the first run's release is as it was" "$first_release" \
  "$(listing "$work/after/dist")"
exec {fd}<&-

echo "== a file written into RELEASE_DIST while a run builds, and as it exchanges"
for phase in fetch configure build install package exchange; do
  place "phase-$phase"
  held "phase-$phase" $phase
  hold_wait "phase-$phase" "a file written in $phase" || continue
  echo "written during $phase" > "$work/phase-$phase/dist/added.txt"
  hold_go "phase-$phase"
  hold_end "phase-$phase"
  check "$phase: the run fails" 1 "$held_rc"
  when="was written into it while this run built"
  [ $phase = exchange ] && when="was written into it as the new release took its place"
  check "$phase: it says why, and where the new release is" \
    "release: RELEASE_DIST=$work/phase-$phase/dist holds what no release of this script made, which $when: added.txt (not in its SHA256SUMS). It and the previous release are as they were; the new release is kept in $work/phase-$phase/.dist.kept-XXXX/release" \
    "$(kept_name "$(tail -n 1 "$hold_dir/phase-$phase.out")")"
  check "$phase: the file is where it was" "written during $phase" \
    "$(cat "$work/phase-$phase/dist/added.txt")"
  rm "$work/phase-$phase/dist/added.txt"
  check "$phase: the previous release is as it was" "$(listing "$release")" \
    "$(listing "$work/phase-$phase/dist")"
  check "$phase: the new release is kept, whole" whole \
    "$(whole "$work/phase-$phase"/.dist.kept-*/release)"
  rm -rf "$work/phase-$phase"
done

echo "== runs killed (SIGKILL) in each phase, and at the exchange"
for phase in check fetch configure build install package exchange; do
  place "kill-$phase"
  before=$(stat -c %i "$work/kill-$phase/dist")
  if [ $phase = exchange ]; then
    # Killed as the exchange returns: the new release is in place.
    hold_start "kill-$phase" -e trace=renameat2 "-e" "$exchanged" -- \
      env -C "$work/a" RELEASE_DIST="$work/kill-$phase/dist" \
      RELEASE_WORK="$work/kill-$phase/work" ./scripts/release.sh $triple
    hold_wait "kill-$phase" "a run killed as the exchange returns" DELAYED || continue
  else
    held "kill-$phase" $phase
    hold_wait "kill-$phase" "a run killed in $phase" || continue
  fi
  hold_kill "kill-$phase" KILL
  hold_end "kill-$phase"
  check "killed in $phase: it did not finish" "" \
    "$(grep '^release: publish ' "$hold_dir/kill-$phase.out")"
  if [ $phase = exchange ]; then
    check "killed at the exchange: the new release is in place" "whole yes" \
      "$(whole "$work/kill-$phase/dist") $([ "$(stat -c %i "$work/kill-$phase/dist")" != "$before" ] && echo yes)"
  else
    check "killed in $phase: the previous release is as it was" "$(listing "$release")" \
      "$(listing "$work/kill-$phase/dist")"
  fi
  check "killed in $phase: it left its staging folder at most" "" \
    "$(beside "$work/kill-$phase" | grep -v '^\.dist\.new-[0-9a-f]*$')"
  release_in "kill-$phase"
  check "killed in $phase: the next run releases" 0 $?
  check "killed in $phase: and clears what it left, saying nothing of it" "" \
    "$(beside "$work/kill-$phase"; grep NOTE "$work/kill-$phase.out" | grep -v stand-in)"
  rm -rf "$work/kill-$phase"
done
check "the checkout is as it was" "" "$(git -C "$work/a" status --porcelain)"

echo "== --c-library ended by SIGTERM as it unpacks, then run again"
unpack=$work/c-library
# Held as it reads the first package's copyright: that package is unpacked.
hold_start c-library -P "$unpack/usr/share/doc/libc6-dev-armhf-cross/copyright" \
  -e trace=openat -e inject=openat:signal=SIGSTOP:when=1 -- env -C "$work/a" \
  RELEASE_WORK="$work/c-library-work" ./scripts/release.sh --c-library "$unpack" $triple
if hold_wait c-library "--c-library as it unpacks"; then
  check "held as it unpacks: a package of the C library is there" yes \
    "$([ -d "$unpack/usr/$triple/lib" ] && echo yes)"
  kill -TERM "$(hold_main c-library)"
  hold_go c-library
  hold_end c-library
  check "SIGTERM as it unpacks: the run fails" 1 "$((held_rc != 0))"
  check "SIGTERM as it unpacks: it says the folder is left empty" \
    "release: interrupted; $unpack is left empty" "$(tail -n 1 "$hold_dir/c-library.out")"
  check "SIGTERM as it unpacks: and it is" "" "$(ls -A "$unpack")"
fi
(cd "$work/a" && RELEASE_WORK=$work/c-library-work ./scripts/release.sh --c-library "$unpack" \
  $triple) > "$work/c-library.out" 2>&1
check "the next --c-library run unpacks it" "0 yes" \
  "$? $([ -f "$unpack/usr/$triple/lib/libc.so.6" ] && echo yes)"
rm -rf "$unpack" "$work/c-library-work"

echo "== runs ended by SIGTERM, SIGINT and SIGHUP, while they build and at the exchange"
for signal in TERM INT HUP; do
  place "signal-$signal"
  # A background job starts with SIGINT ignored; a user's Ctrl-C does not.
  held "signal-$signal" configure --default-signal=INT
  hold_wait "signal-$signal" "SIG$signal while it builds" || continue
  kill "-$signal" "$(hold_main "signal-$signal")"
  hold_go "signal-$signal"
  hold_end "signal-$signal"
  check "SIG$signal: the run fails" 1 "$((held_rc != 0))"
  check "SIG$signal: it says so, and that the previous release is as it was" \
    "release: interrupted; the previous release is as it was" \
    "$(tail -n 1 "$hold_dir/signal-$signal.out")"
  check "SIG$signal: the previous release is as it was" "$(listing "$release")" \
    "$(listing "$work/signal-$signal/dist")"
  check "SIG$signal: nothing left beside it" "" "$(beside "$work/signal-$signal")"
  rm -rf "$work/signal-$signal"
  place "swap-$signal"
  before=$(stat -c %i "$work/swap-$signal/dist")
  # The signal comes as the run enters the exchange: it waits for the swap
  # and its record, then ends the run.
  hold_start "swap-$signal" -e trace=renameat2 -e "inject=renameat2:signal=SIG$signal:when=2" -- \
    env --default-signal=INT -C "$work/a" RELEASE_DIST="$work/swap-$signal/dist" \
    RELEASE_WORK="$work/swap-$signal/work" ./scripts/release.sh $triple
  hold_end "swap-$signal"
  check "SIG$signal at the exchange: the run ends" 130 "$held_rc"
  check "SIG$signal at the exchange: it says the new release is in place" \
    "release: interrupted; the new release is in place" "$(tail -n 1 "$hold_dir/swap-$signal.out")"
  check "SIG$signal at the exchange: and it is, whole" "whole yes" \
    "$(whole "$work/swap-$signal/dist") $([ "$(stat -c %i "$work/swap-$signal/dist")" != "$before" ] && echo yes)"
  check "SIG$signal at the exchange: nothing left beside it" "" "$(beside "$work/swap-$signal")"
  rm -rf "$work/swap-$signal"
done

echo "== a person's file in what comes out, the run killed as the exchange returns"
place swapkill
hold_start swapkill -e trace=fsync,renameat2 -e inject=fsync:signal=SIGSTOP:when=4 \
  -e "$exchanged" -- env -C "$work/a" RELEASE_DIST="$work/swapkill/dist" \
  RELEASE_WORK="$work/swapkill/work" ./scripts/release.sh $triple
hold_wait swapkill "just before the exchange"
echo "written just before the swap" > "$work/swapkill/dist/added.txt"
hold_go swapkill
hold_wait swapkill "as the exchange returns" DELAYED
hold_kill swapkill KILL
hold_end swapkill
check "killed after the swap: the new release is in place" whole "$(whole "$work/swapkill/dist")"
release_in swapkill
check "the next run releases" 0 $?
check "it says on the terminal where the file is kept" \
  "release: NOTE: a run that died as it replaced RELEASE_DIST left a staging folder that is not removed, as what came out of RELEASE_DIST held added.txt (not in its SHA256SUMS): it is kept in $work/swapkill/.dist.kept-XXXX" \
  "$(kept_name "$(grep '^release: NOTE: a run that died' "$work/swapkill.out")")"
check "the file is kept" "written just before the swap" \
  "$(cat "$work/swapkill"/.dist.kept-*/release/added.txt)"

echo "== a staging folder whose record of the swap is damaged"
# What a run left that its record cannot account for is kept, however it
# came to be: an empty record beside the previous release and a file.
place damaged
stage=$work/damaged/.dist.new-0123456789ab
mkdir -m 0700 "$stage"
echo "a staging folder" > "$stage/.release-stage"
: > "$stage/.release-swap"
cp -a "$release" "$stage/release"
echo "mine" > "$stage/release/notes.txt"
release_in damaged
check "damaged record: the run releases" 0 $?
check "damaged record: it says what it kept, and why" \
  "release: NOTE: a run that died as it replaced RELEASE_DIST left a staging folder that is not removed, as its record of what it swapped is damaged: it is kept in $work/damaged/.dist.kept-XXXX" \
  "$(kept_name "$(grep '^release: NOTE: a run that died' "$work/damaged.out")")"
check "damaged record: the file is kept" mine "$(cat "$work/damaged"/.dist.kept-*/release/notes.txt)"

echo "== RELEASE_DIST replaced while a run builds, and as it exchanges"
for when in configure exchange; do
  place "moved-$when"
  held "moved-$when" $when
  hold_wait "moved-$when" "RELEASE_DIST replaced in $when" || continue
  # A person moves RELEASE_DIST aside and makes another with a file in it.
  mv "$work/moved-$when/dist" "$work/moved-$when/dist.bak"
  mkdir "$work/moved-$when/dist"
  echo "mine" > "$work/moved-$when/dist/mine.txt"
  hold_go "moved-$when"
  hold_end "moved-$when"
  check "replaced in $when: the run fails" 1 "$held_rc"
  check "replaced in $when: it says so, and where the new release is" \
    "release: RELEASE_DIST=$work/moved-$when/dist is not the folder this run checked: it was moved or replaced while the run built. What is there is as it was; the new release is kept in $work/moved-$when/.dist.kept-XXXX/release" \
    "$(kept_name "$(tail -n 1 "$hold_dir/moved-$when.out")")"
  check "replaced in $when: the person's folder is where they put it" "mine.txt mine" \
    "$(ls "$work/moved-$when/dist") $(cat "$work/moved-$when/dist/mine.txt")"
  check "replaced in $when: what was moved aside is as it was" "$(listing "$release")" \
    "$(listing "$work/moved-$when/dist.bak")"
  check "replaced in $when: the new release is kept, whole" whole \
    "$(whole "$work/moved-$when"/.dist.kept-*/release)"
done
rm "$work/moved-configure/dist/mine.txt"
release_in moved-configure
check "replaced: the next run names the kept folder" 1 \
  "$(grep -c "^release: NOTE: $work/moved-configure/.dist.kept-[0-9a-f]* holds what a run kept aside: look, and remove it$" "$work/moved-configure.out")"

echo "== folders a run cannot take whole or write beside, refused before anything is built"
# As root, the run does without the capabilities that read past modes.
as_user=()
caps=-dac_override,-dac_read_search
[ -n "$as_root" ] && as_user=(setpriv "--inh-caps=$caps" "--bounding-set=$caps")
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
place unreadable
chmod 0 "$unreadable/$triple/usr"
refused_dist "a folder inside it unreadable" \
  "RELEASE_DIST=$unreadable cannot be read entirely: $triple/usr (Permission denied): nothing there is touched" \
  "$unreadable" "${as_user[@]}" ./scripts/release.sh
chmod 0755 "$unreadable/$triple/usr"
chmod 0 "$unreadable"
refused_dist "the folder itself unreadable" \
  "RELEASE_DIST=$unreadable: $unreadable cannot be read (Permission denied)" \
  "$unreadable" "${as_user[@]}" ./scripts/release.sh
chmod 0755 "$unreadable"
chmod 0555 "$work/unreadable"
refused_dist "its folder read-only" \
  "RELEASE_DIST=$unreadable: no folder can be made beside it in $work/unreadable (Permission denied)" \
  "$unreadable" "${as_user[@]}" ./scripts/release.sh
chmod 0755 "$work/unreadable"
if [ -n "$as_root" ]; then
  mounted=$work/mounted/dist
  place mounted
  place elsewhere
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

echo "== the caller's PATH, TMPDIR and HOME reach no tool"
# A folder first on PATH with tools of its own (a compiler wrapper, as a
# ccache folder is, gpgv, git, sh), a temporary folder and a home with a
# git configuration that would run a program: none of them is used, and
# the release is the one of a clean environment, byte for byte.
hostile=$work/hostile
mkdir -p "$hostile/bin" "$hostile/tmp" "$hostile/home"
for tool in "$triple-g++" "$triple-gcc" gpgv git sh cmake apt-get; do
  printf '#!/bin/sh\necho "%s ran" >> "%s/ran"\nexit 1\n' "$tool" "$hostile" > "$hostile/bin/$tool"
  chmod 0755 "$hostile/bin/$tool"
done
printf '[core]\n\tfsmonitor = %s/bin/git\n' "$hostile" > "$hostile/home/.gitconfig"
place env
PATH="$hostile/bin:$PATH" TMPDIR=$hostile/tmp HOME=$hostile/home release_in env
check "released" 0 $?
check "nothing of the caller's ran" "" "$(cat "$hostile/ran" 2>/dev/null)"
check "nothing went into the caller's temporary folder" "" "$(ls -A "$hostile/tmp")"
check "the release is the clean one" "$(listing "$release")" "$(listing "$work/env/dist")"

if [ -n "$as_root" ]; then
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
  (cd "$work/a" && RELEASE_DIST=$sticky/dist RELEASE_WORK=$work/sticky-work \
    ./scripts/release.sh $triple) > "$work/sticky.out" 2>&1
  check "released" 0 $?
  touch "$reach/stop"
  wait "$planter"
  check "the release is whole" whole "$(whole "$sticky/dist")"
  check "the other user's folder got nothing" "" "$(find "$trap_dir" -mindepth 1)"
  check "nothing of the run's is left beside it" "" \
    "$(find "$sticky" -mindepth 1 -maxdepth 1 ! -name dist ! \( -type l -user nobody \))"
  rm -rf "$reach"

  echo "== another user's links and folders on the paths, before the check and after it"
  reach=$(mktemp -d /tmp/release-guard.XXXXXX)
  chmod 0755 "$reach"
  mkdir -m 1777 "$reach/sticky"
  mkdir -m 0755 "$reach/theirs"
  chown nobody:nogroup "$reach/theirs"
  as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
  for name in dist work cache; do
    as_nobody ln -s "$reach/theirs" "$reach/sticky/$name"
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
  theirs_in_sticky="is nobody's, in $reach/sticky, which all may write to, so another user could put what they like in its place: name a folder on a path only you and root can change"
  refused_as "nobody's link at RELEASE_DIST" \
    "RELEASE_DIST=$reach/sticky/dist: $reach/sticky/dist $theirs_in_sticky" \
    RELEASE_DIST="$reach/sticky/dist"
  refused_as "nobody's link at RELEASE_WORK" \
    "RELEASE_WORK=$reach/sticky/work: $reach/sticky/work $theirs_in_sticky" \
    RELEASE_WORK="$reach/sticky/work"
  refused_as "nobody's link at the cache" \
    "the cache $reach/sticky/cache/sc_ready_cgi/release: $reach/sticky/cache $theirs_in_sticky" \
    XDG_CACHE_HOME="$reach/sticky/cache"
  refused_as "nobody's folder on the path" \
    "RELEASE_WORK=$reach/theirs/work: $reach/theirs is nobody's, so another user could put what they like in its place: name a folder on a path only you and root can change" \
    RELEASE_WORK="$reach/theirs/work"
  # A folder missing at the check, which nobody makes right after it (the
  # run held as it looks for its tools), with a link of theirs inside.
  for var in RELEASE_WORK RELEASE_DIST XDG_CACHE_HOME; do
    late=$reach/sticky/late-$var
    hold_start "late-$var" -P /usr/bin -e trace=openat -e inject=openat:signal=SIGSTOP:when=1 -- \
      env -C "$work/a" RELEASE_DIST="$work/own-dist" RELEASE_WORK="$work/own-work" \
      "$var=$late/inner" ./scripts/release.sh $triple
    hold_wait "late-$var" "$var made by nobody after the check" || continue
    as_nobody mkdir "$late"
    as_nobody ln -s "$reach/theirs" "$late/inner"
    hold_go "late-$var"
    hold_end "late-$var"
    check "$var made by nobody after the check: refused" 1 "$held_rc"
    check "$var made by nobody after the check: says whose it is" 1 \
      "$(tail -n 1 "$hold_dir/late-$var.out" | grep -c ": $late is nobody's, in $reach/sticky, which all may write to, so another user could put what they like in its place")"
    check "$var made by nobody after the check: their folder got nothing" "" \
      "$(find "$reach/theirs" -mindepth 1)"
  done
  # nobody holds what they can open of the run's folders: the run waits
  # for nothing of theirs, and cannot open the locks.
  place held
  release_in held
  holders=()
  for folder in "$work/held/dist" "$work/held/work" "$XDG_CACHE_HOME" "$work/held"; do
    # -o: flock itself holds the lock, and its end ends it. Started
    # straight, not through a function's subshell: $! is flock's pid.
    setpriv --reuid=nobody --regid=nogroup --clear-groups flock -n -o "$folder" sleep 600 \
      > /dev/null 2>&1 &
    holders+=($!)
  done
  for lock in "$work/held/work/.release-lock" "$suite/lock"; do
    # flock's status when it cannot open the file: 66.
    check "nobody cannot open $(basename "$(dirname "$lock")")/$(basename "$lock")" 66 \
      "$(as_nobody flock -n "$lock" true 2>/dev/null; echo $?)"
  done
  release_in held RELEASE_WAIT=20
  check "nobody holding the folders' locks: released" 0 $?
  check "nobody holding the folders' locks: the run waited for nothing" "" \
    "$(grep waiting "$work/held.out")"
  for holder in "${holders[@]}"; do
    pkill -P "$holder" sleep
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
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
  mkdir -p "$work/full/cache"
  out=$(cd "$work/a" && in_mounts "mount -t tmpfs -o size=64k tmpfs $work/full/cache" \
    env RELEASE_DIST="$work/full/out/dist" RELEASE_WORK="$work/full/w3" \
    XDG_CACHE_HOME="$work/full/cache" ./scripts/release.sh $triple 2>&1)
  check "a full cache: refused" 1 $?
  check "a full cache: said, not as an archive out of reach" "1 0 0" \
    "$(echo "$out" | tail -n 1 | grep -c "^release: the cache $work/full/cache/sc_ready_cgi/release/.* is on a full disk (No space left on device)") $(echo "$out" | grep -c 'cannot be reached') $(echo "$out" | grep -c Traceback)"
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

echo "== a damaged cache of the test's own"
damaged=$work/damaged-cache
mkdir -p "$damaged"
cp -a "$XDG_CACHE_HOME/." "$damaged/"
cache=$(find "$damaged/sc_ready_cgi/release" -mindepth 2 -maxdepth 2 -name bullseye)
place cached
dist_before=$(listing "$work/cached/dist")
for damage in "truncated list" "altered list" "altered Release file" "damaged package"; do
  # The build machine's list, which holds the cross packages (the cache
  # keeps armel's and armhf's beside it, for musl).
  list=$(find "$cache/lists" -name "*_binary-$(dpkg --print-architecture)_Packages*")
  signed=$(find "$cache/lists" -name '*_InRelease')
  deb=$(find "$cache/debs" -name 'libc6-armhf-cross_*.deb')
  case $damage in
    "truncated list") truncate -s 1000 "$list" ;;
    "altered list") printf 'x' | dd of="$list" bs=1 seek=5000 conv=notrunc 2>/dev/null ;;
    "altered Release file") sed -i 's/^Suite: .*/Suite: elsewhere/' "$signed" ;;
    "damaged package") printf 'x' | dd of="$deb" bs=1 seek=100 conv=notrunc 2>/dev/null ;;
  esac
  lists_before=$(listing "$cache/lists")
  case $damage in
    "truncated list"|"altered list")
      why="cannot be reached (and $list does not check against the suite's signed Release file); apt's messages are in " ;;
    "altered Release file")
      why="cannot be reached (and $signed is not as Debian's archive key signed it (a bad signature)); apt's messages are in " ;;
    "damaged package") why="cannot be reached, and the cache has no whole $deb; apt's messages are in " ;;
  esac
  if [ -n "$as_root" ]; then
    release_in cached XDG_CACHE_HOME="$damaged" unshare -n
    check "$damage, no network: refused" 1 $?
    check "$damage, no network: it names the file and its cause" 1 \
      "$(tail -n 1 "$work/cached.out" | grep '^release: the Debian archive ' | grep -cF "$why")"
    check "$damage, no network: no suite is said to lack the packages" "" \
      "$(grep -h 'lacks' "$work/cached.out" "$work/cached/work/release.log")"
    check "$damage, no network: the release is as it was" "$dist_before" "$(listing "$work/cached/dist")"
    check "$damage, no network: the cache's signed lists are as they were" "$lists_before" \
      "$(listing "$cache/lists")"
  fi
  # With the network: fetched again, and the same bytes.
  release_in cached XDG_CACHE_HOME="$damaged"
  check "$damage: fetched again and released" 0 $?
  check "$damage: the same release" "$dist_before" "$(listing "$work/cached/dist")"
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
