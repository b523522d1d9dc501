# shellcheck shell=bash
# Hold points for whole-run tests: a command runs under strace, which stops
# it with SIGSTOP as a system call of its own (not of its children) that
# the test names returns; strace's lines come through a FIFO the test
# reads, so the test knows without a sleep or a poll that the command
# stands there, acts, and lets it go on or ends it. Every wait has a bound
# and says what it waited for.
#
#   . hold.sh; hold_dir=$work/holds
#   hold_start NAME STRACE-OPTIONS... -- COMMAND...   # in the background
#   hold_wait NAME "what it waits for"                 # the run stands there
#   hold_go NAME                                       # SIGCONT
#   hold_kill NAME SIGNAL                              # the run, its children too
#   hold_end NAME                                      # waits for it; sets held_rc
#
# strace stops the command as it enters the call, before the call is
# made: -P PATH -e trace=openat -e inject=openat:signal=SIGSTOP:when=1
# stops it as it is about to open PATH (or anything in the folder PATH by
# its descriptor), the first time. To hold it just after a call returns,
# -e inject=renameat2:delay_exit=SECONDS*1000000:when=2 and
# `hold_wait NAME WHAT DELAYED`: strace says the call returned and holds
# the command there, for the test to end it. The command's output is
# $hold_dir/NAME.out, and, where HOLD_LINES names a FIFO, also goes there
# for wait_line.

# How long a hold or a run may take before the test gives up on it.
HOLD_BOUND=${HOLD_BOUND:-300}

# The shell variables of hold NAME.
_hold_var() { printf 'hold_%s_%s' "$1" "${2//[^A-Za-z0-9_]/_}"; }

hold_start() {
  local name=$1 options=()
  shift
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  mkdir -p "${hold_dir:?the caller sets hold_dir}"
  rm -f "$hold_dir/$name.trace"
  mkfifo "$hold_dir/$name.trace"
  local fd
  # Read and write: opening it blocks neither the test nor strace.
  exec {fd}<>"$hold_dir/$name.trace"
  printf -v "$(_hold_var fd "$name")" %s "$fd"
  rm -f "$hold_dir/$name.pid"
  # timeout leads a process group of its own: the run and all it starts.
  # The command says its pid, then becomes the run.
  # shellcheck disable=SC2016  # its own script
  set -- timeout -k 10 "$HOLD_BOUND" strace -qq -o "$hold_dir/$name.trace" -e signal=SIGSTOP \
    "${options[@]}" sh -c 'echo $$ > "$0" && exec "$@"' "$hold_dir/$name.pid" "$@"
  if [ -n "${HOLD_LINES:-}" ]; then
    { "$@" 2>&1 | tee "$hold_dir/$name.out" > "$HOLD_LINES"; exit "${PIPESTATUS[0]}"; } &
  else
    "$@" > "$hold_dir/$name.out" 2>&1 &
  fi
  printf -v "$(_hold_var pid "$name")" %s $!
}

# hold_main NAME: the pid of the command.
hold_main() {
  cat "$hold_dir/$1.pid"
}

# hold_wait NAME WHAT [DELAYED]: until the command is stopped at its hold,
# or, DELAYED, held as its call returned.
hold_wait() {
  local fd_var line
  fd_var=$(_hold_var fd "$1")
  while IFS= read -r -t "$HOLD_BOUND" -u "${!fd_var}" line; do
    case ${3:-}:$line in
      :*"--- stopped by SIGSTOP ---"*) return 0 ;;
      DELAYED:*" (DELAYED)") return 0 ;;
    esac
  done
  echo "FAIL: $2: the run did not come to its hold within $HOLD_BOUND s"
  failures=$((failures + 1))
  return 1
}

hold_go() {
  kill -CONT "$(hold_main "$1")" 2>/dev/null
}

hold_kill() {
  local pid_var
  pid_var=$(_hold_var pid "$1")
  kill "-$2" -- "-${!pid_var}" 2>/dev/null
}

hold_end() {
  local pid_var fd_var fd
  pid_var=$(_hold_var pid "$1")
  fd_var=$(_hold_var fd "$1")
  wait "${!pid_var}"
  held_rc=$?
  fd=${!fd_var}
  exec {fd}<&-
  if [ "$held_rc" -eq 124 ]; then
    echo "FAIL: $1: the run did not end within $HOLD_BOUND s"
    failures=$((failures + 1))
  fi
}

# bounded WHAT COMMAND...: COMMAND, given HOLD_BOUND seconds, after which
# it is ended and WHAT is said to have hung; its status.
bounded() {
  local what=$1 rc
  shift
  timeout -k 10 "$HOLD_BOUND" "$@"
  rc=$?
  if [ "$rc" -eq 124 ]; then
    echo "FAIL: $what: the run did not end within $HOLD_BOUND s"
    failures=$((failures + 1))
  fi
  return "$rc"
}

# wait_line FD PATTERN WHAT: reads the lines of FD (a FIFO the command
# writes) until one matches PATTERN (grep -E), HOLD_BOUND seconds at most.
wait_line() {
  local line
  while IFS= read -r -t "$HOLD_BOUND" -u "$1" line; do
    printf '%s\n' "$line" | grep -qE -- "$2" && return 0
  done
  echo "FAIL: $3: no line $2 within $HOLD_BOUND s"
  failures=$((failures + 1))
  return 1
}
