#!/bin/bash
# check_blocks (facts.sh) on servers.sh and boards.sh as they are, and on
# blocks that do not fit: each is named, none passes in silence.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
. "$here/facts.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# blocks KIND KEYS FUNCTIONS OPTIONAL TEXT [VALUES]: check_blocks's lines
# for TEXT.
blocks() {
  printf '%s() { :; }\n%s\n' "$1" "$5" > "$work/blocks.sh"
  # shellcheck source=/dev/null  # made above
  (. "$work/blocks.sh" && check_blocks "$work/blocks.sh" "$1" "$2" "$3" "$4" "${6:-}") |
    sed "s|$work/||"
}

check "servers.sh" "" "$(. "$here/../servers/servers.sh" &&
  check_blocks "$here/../servers/servers.sh" server "$SERVER_FACTS" "$SERVER_FUNCTIONS" "" SERVER_VALUES)"
check "boards.sh" "" "$(. "$here/../device/boards.sh" &&
  check_blocks "$here/../device/boards.sh" board "$BOARD_FACTS" "" "$BOARD_OPTIONAL" BOARD_VALUES)"

# Each fact of a real server's block misspelt, and a board's runs: each
# named with its block and value. The values are servers.sh's and
# boards.sh's own.
lighttpd_block=$(sed -n '/^server lighttpd$/,/^$/p' "$here/../servers/servers.sh")
values_line() {  # values_line BLOCK-TEXT KIND KEYS FUNCTIONS OPTIONAL FILE VALUES
  blocks "$2" "$3" "$4" "$5" "$(sed -n '/^declare -A/,/^)$/p' "$6")
$1" "$7" | grep -o "[a-z_]* is '[^']*'"
}
servers=$here/../servers/servers.sh
for typo in chunked=answers headers=lower passes_headers=Yes silence=5OO as_nobody=yes.; do
  # shellcheck disable=SC2001  # a line of many
  misspelt=$(echo "$lighttpd_block" | sed "s/^lighttpd_${typo%%=*}=.*/lighttpd_$typo/")
  check "lighttpd with $typo" "${typo%%=*} is '${typo#*=}'" \
    "$(values_line "$misspelt" \
       server "silence long_line big_header chunked streams headers passes_headers as_nobody" \
       start "" "$servers" SERVER_VALUES)"
done
check "a board's run of no C library" "runs is 'armel/old armhf/lib'" \
  "$(values_line 'board virt
virt_kernel=linux-image-armmp:armhf
virt_runs="armel/old armhf/lib"' board "kernel runs" "" "" "$here/../device/boards.sh" BOARD_VALUES)"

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
