#!/bin/bash
# check_blocks (facts.sh) on servers.sh and boards.sh as they are, and on
# blocks that do not fit: each is named, none passes in silence.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
. "$here/facts.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# blocks KIND KEYS FUNCTIONS OPTIONAL TEXT: check_blocks's lines for TEXT.
blocks() {
  printf '%s() { :; }\n%s\n' "$1" "$5" > "$work/blocks.sh"
  # shellcheck source=/dev/null  # made above
  (. "$work/blocks.sh" && check_blocks "$work/blocks.sh" "$1" "$2" "$3" "$4") |
    sed "s|$work/||"
}

check "servers.sh" "" "$(. "$here/../servers/servers.sh" &&
  check_blocks "$here/../servers/servers.sh" server "$SERVER_FACTS" "$SERVER_FUNCTIONS")"
check "boards.sh" "" "$(. "$here/../device/boards.sh" &&
  check_blocks "$here/../device/boards.sh" board "$BOARD_FACTS" "" "$BOARD_OPTIONAL")"

server_ok='server mini-httpd
mini_httpd_silence=500
mini_httpd_start() { :; }'
check "a server of one fact" "" "$(blocks server silence start "" "$server_ok")"
check "a name with _" \
  "FAIL: blocks.sh: block 'server mini_httpd': a server's name is lower-case letters and digits, words joined by '-' (mini-httpd)
FAIL: blocks.sh: mini_httpd_silence is the silence of no server block
FAIL: blocks.sh: mini_httpd_start is the start of no server block" \
  "$(blocks server silence start "" "${server_ok/mini-httpd/mini_httpd}")"
check "a board's name with _" \
  "FAIL: blocks.sh: block 'board vexpress_a9': a board's name is lower-case letters and digits, words joined by '-' (vexpress-a9)
FAIL: blocks.sh: vexpress_a9_kernel is the kernel of no board block" \
  "$(blocks board kernel "" dtb_fix 'board vexpress_a9
vexpress_a9_kernel=k')"
check "a fact misspelt" \
  "FAIL: blocks.sh: block 'server mini-httpd' sets no mini_httpd_silence
FAIL: blocks.sh: mini_httpd_silenc is no fact of server mini-httpd (its facts: silence start )" \
  "$(blocks server silence start "" "${server_ok/silence=/silenc=}")"
check "no start" "FAIL: blocks.sh: block 'server mini-httpd' defines no function mini_httpd_start" \
  "$(blocks server silence start "" "${server_ok/mini_httpd_start()/start_it()}")"
check "a block twice" "FAIL: blocks.sh: block 'server mini-httpd' comes twice" \
  "$(blocks server silence start "" "$server_ok
server mini-httpd")"
check "a helper of the file's own, an optional fact" "" \
  "$(blocks board kernel "" dtb_fix 'start_apache() { :; }
board virt
virt_kernel=k
virt_dtb_fix() { :; }')"
failing() {
  # shellcheck source=/dev/null  # made above
  . "$work/blocks.sh"
  check_blocks "$work/blocks.sh" board kernel "" "" > /dev/null
  echo $?
}
check "what fails fails" 1 "$(failing)"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
