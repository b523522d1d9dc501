#!/bin/bash
# A whole emulated device: a board of qemu-system-arm's (boards.sh) with
# Debian's kernel, booting an initramfs of BusyBox, a C library, the release's
# program and stand-in device library, a share table, a device store and a
# do-nothing SC check script. Its own BusyBox httpd serves the program on
# port 80, which qemu forwards to 127.0.0.1; the guest reaches nothing
# outside (user networking, restrict=on). One table of requests goes to it
# from the host, byte for byte.
#
#   device_test.sh BOARD ABI RELEASE LIBC_LIB CACHE WORK
#
# BOARD is a board of boards.sh, ABI armel or armhf, RELEASE
# dist/<triple>; LIBC_LIB the folder of the C library and
# loader to put on the device; CACHE holds the kernels and BusyBox
# (run_devices.sh fetches them); WORK is this boot's own folder.
set -u
work=$6
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
qemu=
cleanup() {
  if [ -n "$qemu" ]; then
    kill "$qemu" 2>/dev/null
    wait "$qemu" 2>/dev/null
  fi
}
trap cleanup EXIT

. "$here/../support/check.sh"

. "$here/device_lib.sh"
make_root "$@"

device_packages "$cache" "$board" "$abi"
start=$(date +%s)
if ! boot_device; then
  echo "FAIL: the $board $abi device did not come up in $(( $(date +%s) - start )) s: $boot_failure"
  echo "qemu said (a line said again and again, once):"
  uniq "$work/qemu.log" | tail -n 20 | sed 's/^/  /'
  echo "its console's last lines:"
  tail -n 20 "$work/console.log" 2>/dev/null | sed 's/^/  /'
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$board $abi device up in $(( $(date +%s) - start )) s on port $port"
# What the kernel says the processor is.
echo "console: $(grep -m 1 -a -o 'CPU: .*' "$work/console.log" | tr -d '\r')"
base="http://127.0.0.1:$port/cgi-bin/sc_ready.cgi"

# --- the requests ------------------------------------------------------------

. "$here/../support/answer.sh"
set_state() {
  curl -s --max-time 10 "http://127.0.0.1:$port/cgi-bin/set_state.cgi?$1" > /dev/null
}
# ask NAME CURL-ARGS...: the whole response as it came, without BusyBox's
# status line; "empty" for a connection closed with no reply.
ask() {
  local name=$1; shift
  curl -s --max-time 30 -o "$work/$name.body" -D "$work/$name.head" "$@"
  local rc=$?
  if [ $rc -eq 52 ]; then
    echo empty > "$work/$name.got"
  else
    { tail -n +2 "$work/$name.head" | grep -v -i -e '^date:' -e '^connection:' -e '^server:'
      cat "$work/$name.body"; } > "$work/$name.got"
  fi
}
# The program's headers pass BusyBox untouched; the blank line that ends
# them is in the head file, so the body follows straight after.
expect() {  # expect NAME STATE|empty
  if [ "$2" = empty ]; then
    check "$board $abi $1" empty "$(cat "$work/$1.got")"
  else
    check "$board $abi $1" "$(answer "$2")" "$(cat "$work/$1.got")"
  fi
}

for state in 0 7 -1 2147483647 -2147483648 none; do
  set_state "$state"
  ask "state$state" "$base?cmd=cgi_SC_ready"
  expect "state$state" "$([ "$state" = none ] && echo 0 || echo "$state")"
done
set_state 7
ask other "$base?cmd=reboot"
expect other empty
ask nocmd "$base"
expect nocmd empty
ask post "$base" --data 'cmd=cgi_SC_ready'
expect post 7
printf 'file\0data' > "$work/file.bin"
ask multipart "$base" -F 'cmd=cgi_SC_ready' -F "upload=@$work/file.bin;filename=x.bin"
expect multipart 7
head -c 100000 /dev/zero | tr '\0' 'x' > "$work/big.txt"
ask unread "$base?cmd=cgi_SC_ready" -H 'Content-Type: text/plain' \
  --data-binary "@$work/big.txt"
expect unread 7
{ printf 'cmd=cgi_SC_ready&pad='; head -c 70000 /dev/zero | tr '\0' 'y'; } > "$work/over.txt"
ask overcap "$base" --data-binary "@$work/over.txt"
expect overcap empty

# A client that announces 60,000 bytes, sends 10 and waits: the program
# gives up after its 10 s and the server closes the connection with no
# reply.
stalled_start=$(date +%s)
python3 - "$port" > "$work/stalled.got" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(90)
s.sendall(b"POST /cgi-bin/sc_ready.cgi HTTP/1.1\r\nHost: device\r\n"
          b"Content-Type: application/x-www-form-urlencoded\r\n"
          b"Content-Length: 60000\r\n\r\ncmd=cgi_SC")
got = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
except socket.timeout:
    got = b"timeout"
print("empty" if not got else got.decode(errors="replace"))
PY
stalled_s=$(( $(date +%s) - stalled_start ))
check "$board $abi stalled: the server's reply" empty "$(cat "$work/stalled.got")"
# Wide bounds, for a loaded machine's slow emulators; a program that never
# gave up would hold the connection until the client's 90 s.
check "$board $abi stalled: given up after 10 s, not at once nor never" yes \
  "$([ "$stalled_s" -ge 9 ] && [ "$stalled_s" -le 60 ] && echo yes || echo "no: $stalled_s s")"

echo "$board $abi: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
