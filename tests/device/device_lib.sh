# Shared by device_test.sh and the device benchmark: the emulated device's
# root, and its boot.
#
#   . device_lib.sh
#   fetch_device_cache CACHE
#   make_root BOARD ABI RELEASE LIBC_LIB CACHE WORK [EXTRA]
#   boot_device || fail
#
# make_root builds WORK/initrd.gz (arguments as device_test.sh takes
# them); EXTRA, a folder, is copied over the root, and its /etc/rc.local,
# if any, runs once the device's httpd is up. boot_device boots it and
# waits until its httpd answers with this boot's token: $qemu is qemu's
# pid, $port the host's port of the device's port 80.

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/private_apt.sh"

make_root() {
  board=$1 abi=$2 release=$3 libc=$4 cache=$5 work=$6
  local extra=${7:-}
  case $board in
    virt)
      kernel_dir=$cache/kernel-armmp
      module_list="drivers/virtio/virtio_mmio net/core/failover
        drivers/net/net_failover drivers/net/virtio_net" ;;
    raspi0)
      kernel_dir=$cache/kernel-rpi
      module_list="drivers/net/mii drivers/net/usb/usbnet drivers/net/usb/cdc_ether" ;;
  esac
  modules=$(echo "$kernel_dir"/lib/modules/*/kernel)
  root=$work/root
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,usr/lib,usr/sbin,etc,var/www/cgi-bin}
  dpkg-deb --fsys-tarfile "$cache/busybox-static-$abi.deb" |
    tar -x -C "$work" ./bin/busybox
  mv "$work/bin/busybox" "$root/bin/busybox"
  : > "$root/lib/modules/load"
  for m in $module_list; do
    cp "$modules/$m.ko" "$root/lib/modules/"
    basename "$m" >> "$root/lib/modules/load"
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
entry=/run/device-store/ipc_13_1
case $QUERY_STRING in
  none) rm -f "$entry" ;;
  ''|*[!0-9-]*) ;;
  *) echo "$QUERY_STRING" > "$entry.new" && mv "$entry.new" "$entry" ;;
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
for m in $(cat /lib/modules/load); do
  insmod /lib/modules/$m.ko
done
# eth0 on virtio, usb0 on the USB network device, once it is found.
for i in $(seq 1 100); do
  dev=$(ls /sys/class/net | grep -v '^lo$' | head -n 1)
  [ -n "$dev" ] && break
  sleep 0.1
done
ip link set lo up
ip addr add 10.0.2.15/24 dev "$dev"
ip link set "$dev" up
mkdir -p /run/device-store
echo 0 > /run/device-store/ipc_13_1
httpd -p 80 -h /var/www
echo "device: httpd started" > /dev/console
[ -x /etc/rc.local ] && /etc/rc.local
while :; do sleep 3600; done
EOF
  chmod 755 "$root/init" "$root/var/www/cgi-bin/"*.cgi "$root/usr/sbin/check_sc.sh"
  [ -n "$extra" ] && cp -a "$extra/." "$root/"
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.gz"
}

boot_once() {
  port=$((20000 + RANDOM % 40000))
  case $board in
    virt) set -- -M virt -cpu cortex-a15 -m 256 -device virtio-net-device,netdev=net0 ;;
    # The Pi's power management block is not emulated: its node is
    # disabled in the device tree (run_devices.sh), or the kernel hangs.
    raspi0) set -- -M raspi0 -m 512 -dtb "$kernel_dir/rpi-zero.dtb" \
      -device usb-net,netdev=net0 ;;
  esac
  qemu-system-arm "$@" -display none -monitor none \
    -kernel "$(echo "$kernel_dir"/boot/vmlinuz-*)" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 rdinit=/init quiet" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:80" \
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
boot_device() {
  local attempt
  for attempt in 1 2 3; do
    boot_once && return 0
    kill "$qemu" 2>/dev/null
    wait "$qemu" 2>/dev/null
    qemu=
  done
  return 1
}

# kernel_package APT-DIR META: the kernel package a meta package names.
kernel_package() {
  private_apt_cache "$1" depends "$2" |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*$/\1/p' | head -n 1
}
# fetch_device_cache CACHE: Debian's armhf and Pi kernels, unpacked, the
# Pi Zero's device tree as qemu can boot it, and BusyBox for each ABI;
# fetched once.
fetch_device_cache() {
  local cache=$1 suite armmp rpi node
  [ -e "$cache/ready" ] && return 0
  mkdir -p "$cache"
  suite=$(archive_suite)
  private_apt_setup "$cache/apt" "$suite" armhf armel > "$cache/apt.log" 2>&1 ||
    { echo "FAIL: no $suite archive for armhf and armel:"; cat "$cache/apt.log"; return 1; }
  armmp=$(kernel_package "$cache/apt" linux-image-armmp:armhf)
  rpi=$(kernel_package "$cache/apt" linux-image-rpi:armel)
  (cd "$cache" && private_apt "$cache/apt" download "$armmp:armhf" "$rpi:armel" \
     busybox-static:armel busybox-static:armhf >/dev/null) ||
    { echo "FAIL: could not fetch $armmp, $rpi and busybox-static"; return 1; }
  rm -rf "$cache/kernel-armmp" "$cache/kernel-rpi"
  dpkg-deb -x "$cache"/linux-image-*-armmp_*_armhf.deb "$cache/kernel-armmp"
  dpkg-deb -x "$cache"/linux-image-*-rpi_*_armel.deb "$cache/kernel-rpi"
  # The Pi Zero's tree without its power management node, which qemu's
  # raspi0 does not emulate.
  cp "$cache"/kernel-rpi/usr/lib/linux-image-*/bcm2835-rpi-zero.dtb \
    "$cache/kernel-rpi/rpi-zero.dtb"
  node=$(fdtget -l "$cache/kernel-rpi/rpi-zero.dtb" /soc | grep '^watchdog@' | head -n 1)
  [ "$(fdtget "$cache/kernel-rpi/rpi-zero.dtb" "/soc/$node" compatible | cut -d' ' -f1)" = \
    brcm,bcm2835-pm ] || { echo "FAIL: no brcm,bcm2835-pm node in the Pi Zero's tree"; return 1; }
  fdtput -t s "$cache/kernel-rpi/rpi-zero.dtb" "/soc/$node" status disabled
  mv "$cache"/busybox-static_*_armel.deb "$cache/busybox-static-armel.deb"
  mv "$cache"/busybox-static_*_armhf.deb "$cache/busybox-static-armhf.deb"
  touch "$cache/ready"
}

