#!/bin/bash
# A whole emulated device: qemu-system-arm's "virt" board with Debian's
# ARMv7 kernel, booting an initramfs of BusyBox, a C library, the release's
# program and stand-in device library, a share table, a device store and a
# do-nothing SC check script. Its own BusyBox httpd serves the program on
# port 80, which qemu forwards to 127.0.0.1; the guest reaches nothing
# outside (user networking, restrict=on). One table of requests goes to it
# from the host, byte for byte.
#
#   device_test.sh ABI RELEASE LIBC_LIB CACHE WORK
#
# ABI is armel or armhf (the ARMv7 kernel runs both userlands); RELEASE is
# dist/<triple>; LIBC_LIB the folder of the C library and loader to put on
# the device; CACHE holds the kernel and BusyBox packages (fetched once);
# WORK is this boot's own folder.
set -u
abi=$1 release=$2 libc=$3 cache=$4 work=$5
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

failures=0
passes=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
  fi
}

# --- the device's root -----------------------------------------------------

kernel_dir=$cache/kernel
modules=$(echo "$kernel_dir"/lib/modules/*/kernel)
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,usr/lib,usr/sbin,etc,var/www/cgi-bin}
dpkg-deb --fsys-tarfile "$cache/busybox-static-$abi.deb" |
  tar -x -C "$work" ./bin/busybox
mv "$work/bin/busybox" "$root/bin/busybox"
for m in drivers/virtio/virtio_mmio net/core/failover drivers/net/net_failover \
    drivers/net/virtio_net; do
  cp "$modules/$m.ko" "$root/lib/modules/"
done
# The loader and libc, as the device's C library has them.
for lib in ld-linux.so.3 ld-linux-armhf.so.3 libc.so.6; do
  [ -e "$libc/$lib" ] && cp -L "$libc/$lib" "$root/lib/$lib"
done
cp "$release/usr/lib/libdevice_standin.so" "$root/usr/lib/"
cp "$release/var/www/cgi-bin/sc_ready.cgi" "$root/var/www/cgi-bin/"
printf 'Volume_1 = HD_a2\nUSBDisk1 = usb1\n' > "$root/etc/shared_name"
printf '#!/bin/sh\n# The SC check: nothing to check on this device.\nexit 0\n' \
  > "$root/usr/sbin/check_sc.sh"
token="$$-$RANDOM-$abi"
# Test controls on the device: this boot's token, and the SC state set
# from the host between requests ("none" removes it).
cat > "$root/var/www/cgi-bin/ident.cgi" <<EOF
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n$token\n'
EOF
cat > "$root/var/www/cgi-bin/set_state.cgi" <<'EOF'
#!/bin/sh
entry=/tmp/device-store/ipc_13_1
case $QUERY_STRING in
  none) rm -f "$entry" ;;
  ''|*[!0-9-]*) ;;
  *) echo "$QUERY_STRING" > "$entry" ;;
esac
printf 'Content-Type: text/plain\r\n\r\n%s\n' "$(cat "$entry" 2>/dev/null || echo none)"
EOF
cat > "$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
export PATH=/bin:/usr/sbin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
for m in virtio_mmio failover net_failover virtio_net; do
  insmod /lib/modules/$m.ko
done
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
mkdir -p /tmp/device-store
echo 0 > /tmp/device-store/ipc_13_1
httpd -p 80 -h /var/www
echo "device: httpd started" > /dev/console
while :; do sleep 3600; done
EOF
chmod 755 "$root/init" "$root/var/www/cgi-bin/"*.cgi "$root/usr/sbin/check_sc.sh"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"

# --- the boot ----------------------------------------------------------------

boot() {
  port=$((20000 + RANDOM % 40000))
  qemu-system-arm -M virt -cpu cortex-a15 -m 256 -display none -monitor none \
    -kernel "$(echo "$kernel_dir"/boot/vmlinuz-*)" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 rdinit=/init quiet" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:80" \
    -device virtio-net-device,netdev=net0 \
    -serial "file:$work/console.log" -no-reboot 2>>"$work/qemu.log" &
  qemu=$!
  local i
  for i in $(seq 1 240); do
    kill -0 "$qemu" 2>/dev/null || return 1
    if [ "$(curl -s --max-time 2 "http://127.0.0.1:$port/cgi-bin/ident.cgi")" = "$token" ]; then
      return 0
    fi
    sleep 0.25
  done
  return 1
}
start=$(date +%s)
for attempt in 1 2 3; do
  boot && break
  kill "$qemu" 2>/dev/null; wait "$qemu" 2>/dev/null; qemu=
done
if [ -z "$qemu" ]; then
  echo "FAIL: the $abi device did not come up"; tail -n 30 "$work/console.log"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$abi device up in $(( $(date +%s) - start )) s on port $port"
base="http://127.0.0.1:$port/cgi-bin/sc_ready.cgi"

# --- the requests ------------------------------------------------------------

body_for() {
  printf '<?xml version="1.0" encoding="UTF-8"?><config><state>%s</state></config>' "$1"
}
answer() {  # the program's whole answer, headers and body, as bytes
  printf 'Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-type: text/xml\r\n\r\n%s' \
    "$(body_for "$1")"
}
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
    check "$abi $1" empty "$(cat "$work/$1.got")"
  else
    check "$abi $1" "$(answer "$2" | od -c)" "$(od -c < "$work/$1.got")"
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
# reply; the client is not kept waiting until its own end.
stalled_start=$(date +%s)
python3 - "$port" > "$work/stalled.got" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(40)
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
check "$abi stalled: the server's reply" empty "$(cat "$work/stalled.got")"
check "$abi stalled: given up within 10 s and the boot's slack" yes \
  "$([ "$stalled_s" -ge 9 ] && [ "$stalled_s" -le 25 ] && echo yes || echo "no: $stalled_s s")"

echo "$abi: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
