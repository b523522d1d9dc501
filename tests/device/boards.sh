# shellcheck shell=bash disable=SC2034
# The emulated boards the release boots on: one block each, read by
# device_lib.sh and run_devices.sh (which finds the blocks by their
# `board NAME` lines). A new board is one block here and, if qemu or its
# tools need one, its packages in scripts/deps.sh.
#
# Each block sets:
#   NAME_kernel   the Debian kernel meta package that names its kernel,
#                 with its architecture
#   NAME_modules  the kernel modules its network needs, in load order
#   NAME_qemu     qemu-system-arm's machine, memory and network device;
#                 the network device's netdev is net0
#   NAME_dtb      the device tree it boots with, a file of the kernel
#                 package (empty: the machine's own)
#   NAME_dtb_fix  if defined, NAME_dtb_fix DTB mends that tree for qemu
#   NAME_runs     the boots on it, each ABI/C library: "old" the release's
#                 C library, "host" the build machine's

board() { :; }

# qemu's "virt" board, a Cortex-A15 with Debian's ARMv7 kernel, which runs
# the armel (ARMv5TE) userland too.
board virt
virt_kernel=linux-image-armmp:armhf
virt_modules="drivers/virtio/virtio_mmio net/core/failover
  drivers/net/net_failover drivers/net/virtio_net"
virt_qemu="-M virt -cpu cortex-a15 -m 256 -device virtio-net-device,netdev=net0"
virt_dtb=
virt_runs="armel/old armel/host armhf/old armhf/host"

# A Pi Zero, an ARMv6 ARM1176 (pre-ARMv7), with Debian's armel Pi kernel,
# networked by a USB network device (cdc_ether).
board raspi0
raspi0_kernel=linux-image-rpi:armel
raspi0_modules="drivers/net/mii drivers/net/usb/usbnet drivers/net/usb/cdc_ether"
raspi0_qemu="-M raspi0 -m 512 -device usb-net,netdev=net0"
raspi0_dtb=bcm2835-rpi-zero.dtb
# qemu does not emulate the Pi's power management block: with its node
# the kernel hangs, so the node is disabled.
raspi0_dtb_fix() {
  local node
  node=$(fdtget -l "$1" /soc | grep '^watchdog@' | head -n 1)
  [ "$(fdtget "$1" "/soc/$node" compatible | cut -d' ' -f1)" = brcm,bcm2835-pm ] ||
    { echo "FAIL: no brcm,bcm2835-pm node in $1"; return 1; }
  fdtput -t s "$1" "/soc/$node" status disabled
}
raspi0_runs="armel/old"
