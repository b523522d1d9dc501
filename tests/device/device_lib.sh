# shellcheck shell=bash
# Shared by device_test.sh and the device benchmark: the emulated device's
# root, and its boot, for the boards of boards.sh.
#
#   . device_lib.sh
#   fetch_device_cache CACHE [BOARD...]
#   make_root BOARD ABI RELEASE LIBC_LIB CACHE WORK [EXTRA]
#   boot_device || fail
#
# fetch_device_cache fetches what the boards named (default: all) need
# into CACHE, each thing under a name that says what it is: a kernel meta
# package of a suite, unpacked, or a kernel built from Debian's kernel
# source; a board's device tree of that kernel, mended for the board;
# BusyBox of an ABI and suite. Each records its Debian package, version
# and sha256 (device_packages prints them). A board whose kernel cannot
# be had is named, with the package, and the others are fetched all the
# same; fetch_failed BOARD tells whether it was one. make_root builds
# WORK/initrd.gz (arguments as device_test.sh takes them); EXTRA, a
# folder, is copied over the root, and its /etc/rc.local, if any, runs
# once the device's httpd is up. It sets, for boot_device: $board, $abi,
# $work, $kernel_dir (the board's unpacked kernel), $dtb_file (its device
# tree, if any) and $token (this boot's, which the device's ident.cgi
# answers). boot_device boots it and waits until its httpd answers with
# that token: $qemu is qemu's pid, $port the host's port of the device's
# port 80; when it fails, $boot_failure says why.

here_device=$(dirname "${BASH_SOURCE[0]}")
. "$here_device/../../scripts/deps.sh"
. "$here_device/../../scripts/private_apt.sh"
. "$here_device/../support/facts.sh"
. "$here_device/boards.sh"

# board_fact BOARD KEY: the board's KEY from boards.sh; optional_fact
# BOARD KEY: the same for a fact the board may leave out (empty then).
board_fact() { fact_of "$1" "$2"; }
optional_fact() {
  local name=${1//-/_}_$2
  echo "${!name:-}"
}
# The boards of boards.sh, in its order; check_boards says what in it does
# not fit.
boards() { block_names "$here_device/boards.sh" board; }
check_boards() {
  check_blocks "$here_device/boards.sh" board "$BOARD_FACTS" "" "$BOARD_OPTIONAL" BOARD_VALUES
}

# The machine's suite, asked of apt once.
device_suite_name=$(archive_suite)
device_suite() { echo "$device_suite_name"; }
# The cache's folder of BOARD's kernel, named after the meta package and
# the suite it came from, or for one built here after the source
# package's version and the build's words: another board, suite, source or
# configuration is fetched or built anew.
kernel_cache() {  # kernel_cache CACHE BOARD
  local meta build
  meta=$(board_fact "$2" kernel) || return 1
  build=$(optional_fact "$2" kernel_build)
  if [ -n "$build" ]; then
    echo "$1/kernel-$meta-$(dpkg-query -W -f '${Version}' "$meta" 2>/dev/null)-$(echo "$build" |
      sha256sum | cut -c1-12)"
  else
    echo "$1/kernel-${meta/:/-}-$(device_suite)"
  fi
}
busybox_deb() {  # busybox_deb CACHE ABI
  echo "$1/busybox-static-$2-$(device_suite).deb"
}
# The cache's device tree of BOARD: its own, though another board boots
# the same kernel.
dtb_cache() {  # dtb_cache CACHE BOARD
  local dtb kernel
  dtb=$(board_fact "$2" dtb) || return 1
  [ -n "$dtb" ] || return 0
  kernel=$(kernel_cache "$1" "$2") || return 1
  echo "$kernel.$2.$dtb"
}
# package_line DEB: its package, version and sha256.
package_line() {
  echo "$(dpkg-deb -f "$1" Package) $(dpkg-deb -f "$1" Version) sha256 $(sha256sum < "$1" | cut -d' ' -f1)"
}
# device_packages CACHE BOARD ABI: the kernel's and BusyBox's packages.
device_packages() {
  echo "kernel: $(cat "$(kernel_cache "$1" "$2")/package")"
  echo "busybox: $(package_line "$(busybox_deb "$1" "$3")")"
}

make_root() {
  board=$1 abi=$2 release=$3 libc=$4 cache=$5 work=$6
  local extra=${7:-} module_list
  kernel_dir=$(kernel_cache "$cache" "$board") || return 1
  dtb_file=$(dtb_cache "$cache" "$board") || return 1
  module_list=$(board_fact "$board" modules) || return 1
  modules=$(echo "$kernel_dir"/lib/modules/*/kernel)
  root=$work/root
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,usr/lib,usr/sbin,etc,var/www/cgi-bin}
  dpkg-deb --fsys-tarfile "$(busybox_deb "$cache" "$abi")" |
    tar -x -C "$work" ./bin/busybox
  mv "$work/bin/busybox" "$root/bin/busybox"
  : > "$root/lib/modules/load"
  for m in $module_list; do
    cp "$modules/$m.ko" "$root/lib/modules/"
    basename "$m" >> "$root/lib/modules/load"
  done
  # The loader and libc, as the device's C library has them: glibc's; or
  # musl's libc.so, which is its loader too, under the loader's name a
  # link to it, as musl installs it.
  for lib in ld-linux.so.3 ld-linux-armhf.so.3 libc.so.6 libc.so; do
    [ -e "$libc/$lib" ] && cp -L "$libc/$lib" "$root/lib/$lib"
  done
  if [ -e "$libc/libc.so" ]; then
    ln -s libc.so "$root/lib/ld-musl-$([ "$abi" = armhf ] && echo armhf || echo arm).so.1"
  fi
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
# A failure is said on the console at once, for the harness to stop on.
fail() {
  echo "device: FAIL: $*" > /dev/console
  while :; do sleep 3600; done
}
for m in $(cat /lib/modules/load); do
  insmod /lib/modules/$m.ko || fail "insmod $m"
done
# eth0 on virtio, usb0 on the USB network device, once it is found.
for i in $(seq 1 100); do
  dev=$(ls /sys/class/net | grep -v '^lo$' | head -n 1)
  [ -n "$dev" ] && break
  sleep 0.1
done
[ -n "$dev" ] || fail "no network device"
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

# boot_on PORT: boots the root make_root made, the device's port 80
# forwarded to 127.0.0.1:PORT.
# The kernel says what it is doing as it boots, so that a boot that stops
# shows on its console.
boot_on() {
  local host_port=$1
  # shellcheck disable=SC2046  # the board's flags are words
  set -- $(board_fact "$board" qemu)
  [ -n "$dtb_file" ] && set -- "$@" -dtb "$dtb_file"
  : > "$work/qemu.log"
  # No sound card of the host's for the boards that have one; what qemu
  # itself says (of registers it does not emulate, say) goes to its log,
  # shown when the boot fails.
  QEMU_AUDIO_DRV=none qemu-system-arm "$@" -display none -monitor none \
    -kernel "$(echo "$kernel_dir"/boot/vmlinuz-*)" -initrd "$work/initrd.gz" \
    -append "console=ttyAMA0 rdinit=/init $(optional_fact "$board" append)" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$host_port-:80" \
    -serial "file:$work/console.log" -no-reboot >>"$work/qemu.log" 2>&1 &
  qemu=$!
}
# Its status (killed) is no failure, under set -e too (the benchmark).
stop_qemu() {
  if [ -n "${qemu:-}" ]; then
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
  fi
  qemu=
}
# boot_device: boots, a port picked at random, until the device answers
# its token. A boot whose qemu ends (its port taken, say) is tried again
# on another port, three times at most; one whose console has shown
# nothing new for BOOT_QUIET seconds (45) is given up, as is one that has
# not answered after BOOT_MOST seconds (600) though its console goes on.
boot_device() {
  local size last quiet_since started said
  local quiet=${BOOT_QUIET:-45} most=${BOOT_MOST:-600}
  # shellcheck disable=SC2034  # the caller's to report
  boot_failure=
  for _ in 1 2 3; do
    port=$((20000 + RANDOM % 40000))
    boot_on "$port"
    last=-1 quiet_since=$SECONDS started=$SECONDS
    while kill -0 "$qemu" 2>/dev/null; do
      [ "$(curl -s --max-time 2 "http://127.0.0.1:$port/cgi-bin/ident.cgi")" = "$token" ] &&
        return 0
      # What the init says of its own failure ends the boot at once.
      said=$(grep -a -m 1 '^device: FAIL: ' "$work/console.log" 2>/dev/null | tr -d '\r')
      if [ -n "$said" ]; then
        boot_failure="the device said ${said#device: }"
        stop_qemu
        return 1
      fi
      size=$(stat -c %s "$work/console.log" 2>/dev/null || echo 0)
      if [ "$size" != "$last" ]; then
        last=$size quiet_since=$SECONDS
      elif [ $((SECONDS - quiet_since)) -ge "$quiet" ]; then
        boot_failure="its console showed nothing new for $quiet s"
        stop_qemu
        return 1
      fi
      if [ $((SECONDS - started)) -ge "$most" ]; then
        boot_failure="it did not answer in $most s"
        stop_qemu
        return 1
      fi
      sleep 0.5
    done
    stop_qemu
    # shellcheck disable=SC2034
    boot_failure="qemu ended: $(tail -n 5 "$work/qemu.log")"
  done
  return 1
}

# kernel_package APT-DIR META: the kernel package a meta package names.
kernel_package() {
  private_apt_cache "$1" depends "$2" |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*$/\1/p' | head -n 1
}
# build_kernel CACHE BOARD: builds BOARD's kernel from its Debian source
# package with the cross compiler of armel, into the cache's folder of it:
# boot/vmlinuz-VERSION, its device tree under usr/lib/linux-image-VERSION/
# as a kernel package has it, and no modules (its configuration builds
# in what the board needs).
build_kernel() {
  local cache=$1 board=$2 source build dir src version option
  source=$(board_fact "$board" kernel)
  build=$(board_fact "$board" kernel_build)
  # A subshell: need_packages stops its caller where it cannot install.
  (need_packages --no-install-recommends "$source" flex bison bc) || return 1
  version=$(dpkg-query -W -f '${Version}' "$source")
  dir=$(kernel_cache "$cache" "$board")
  src=$dir.build
  rm -rf "$src" "$dir" "$dir".*.dtb
  mkdir -p "$src"
  echo "== building $board's kernel: $source $version, $build"
  tar -xf "/usr/src/$source.tar.xz" -C "$src" --strip-components=1 || return 1
  # shellcheck disable=SC2086  # the defconfig, then the options
  set -- $build
  local make=(make -C "$src" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi-)
  "${make[@]}" "$1" || return 1
  shift
  for option in "$@"; do
    case $option in
      -*) "$src/scripts/config" --file "$src/.config" --disable "${option#-}" || return 1 ;;
      *) "$src/scripts/config" --file "$src/.config" --enable "$option" || return 1 ;;
    esac
  done
  "${make[@]}" olddefconfig || return 1
  # olddefconfig drops in silence an option whose dependencies are not met.
  for option in "$@"; do
    case $option in
      -*) grep -q "^CONFIG_${option#-}=y" "$src/.config" || continue ;;
      *) grep -q "^CONFIG_$option=y" "$src/.config" && continue ;;
    esac
    echo "FAIL: board $board: the kernel's configuration does not hold $option (what it depends on is not there)"
    return 1
  done
  "${make[@]}" -j "$(nproc)" zImage "$(board_fact "$board" dtb)" || return 1
  mkdir -p "$dir/boot" "$dir/usr/lib/linux-image-$version" "$dir/lib/modules/$version/kernel"
  cp "$src/arch/arm/boot/zImage" "$dir/boot/vmlinuz-$version"
  cp "$src/arch/arm/boot/dts/$(board_fact "$board" dtb)" "$dir/usr/lib/linux-image-$version/"
  echo "$source $version (built: $build) sha256 $(sha256sum < "/usr/src/$source.tar.xz" |
    cut -d' ' -f1)" > "$dir/package"
  rm -rf "$src"
}

# fetch_failed BOARD: whether fetch_device_cache could not have BOARD's
# kernel.
fetch_failed() { [[ " ${device_fetch_failed:-} " == *" $1 "* ]]; }

# fetch_device_cache CACHE [BOARD...]: what the boards need (default:
# every board), each fetched into CACHE where it does not hold it yet:
# its kernel, unpacked or built, and its device tree, mended; BusyBox for
# each ABI.
fetch_device_cache() {
  local cache=$1 suite board meta dir dtb dtb_file abi package wanted=
  shift
  local named=("$@")
  [ ${#named[@]} -gt 0 ] || mapfile -t named < <(boards)
  device_fetch_failed=
  suite=$(device_suite)
  mkdir -p "$cache"
  for board in "${named[@]}"; do
    dir=$(kernel_cache "$cache" "$board") || return 1
    [ -e "$dir/package" ] || [ -n "$(optional_fact "$board" kernel_build)" ] ||
      wanted="$wanted $board"
  done
  for abi in armel armhf; do
    [ -e "$(busybox_deb "$cache" "$abi")" ] || wanted="$wanted busybox-$abi"
  done
  if [ -n "$wanted" ]; then
    private_apt_setup "$cache/apt" "$suite" armhf armel > "$cache/apt.log" 2>&1 ||
      { echo "FAIL: no $suite archive for armhf and armel:"; cat "$cache/apt.log"; return 1; }
  fi
  for abi in armel armhf; do
    [ -e "$(busybox_deb "$cache" "$abi")" ] && continue
    rm -rf "$cache/debs" && mkdir -p "$cache/debs"
    (cd "$cache/debs" && private_apt "$cache/apt" download "busybox-static:$abi") \
      >> "$cache/apt.log" 2>&1 ||
      { echo "FAIL: could not fetch busybox-static:$abi"; cat "$cache/apt.log"; return 1; }
    mv "$cache"/debs/busybox-static_*.deb "$(busybox_deb "$cache" "$abi")"
  done
  for board in "${named[@]}"; do
    dir=$(kernel_cache "$cache" "$board")
    meta=$(board_fact "$board" kernel)
    if [ -n "$(optional_fact "$board" kernel_build)" ]; then
      if [ ! -e "$dir/package" ] &&
         ! build_kernel "$cache" "$board" > "$cache/build-$board.log" 2>&1; then
        echo "FAIL: board $board: its kernel could not be built from $meta; the build's last lines:"
        tail -n 20 "$cache/build-$board.log" | sed 's/^/  /'
        device_fetch_failed="$device_fetch_failed $board"
        continue
      fi
      dir=$(kernel_cache "$cache" "$board")
    elif [ ! -e "$dir/package" ]; then
      package=$(kernel_package "$cache/apt" "$meta")
      rm -rf "$cache/debs" "$dir" "$dir".*.dtb && mkdir -p "$cache/debs"
      if [ -z "$package" ] ||
         ! (cd "$cache/debs" && private_apt "$cache/apt" download "$package:${meta#*:}") \
           >> "$cache/apt.log" 2>&1; then
        echo "FAIL: board $board: no kernel package of $meta${package:+ ($package:${meta#*:}) could be fetched} in $suite"
        device_fetch_failed="$device_fetch_failed $board"
        continue
      fi
      dpkg-deb -x "$cache"/debs/linux-image-*.deb "$dir"
      package_line "$cache"/debs/linux-image-*.deb > "$dir/package"
    fi
    dtb_file=$(dtb_cache "$cache" "$board")
    [ -z "$dtb_file" ] || [ -e "$dtb_file" ] && continue
    dtb=$(board_fact "$board" dtb)
    cp "$dir"/usr/lib/linux-image-*/"$dtb" "$dtb_file.new" ||
      { echo "FAIL: board $board: no $dtb in $(cat "$dir/package")"
        device_fetch_failed="$device_fetch_failed $board"; continue; }
    if declare -F "${board//-/_}_dtb_fix" > /dev/null; then
      "${board//-/_}_dtb_fix" "$dtb_file.new" ||
        { device_fetch_failed="$device_fetch_failed $board"; continue; }
    fi
    mv "$dtb_file.new" "$dtb_file"
  done
  rm -rf "$cache/debs"
}
