# shellcheck shell=bash disable=SC2034
# The emulated boards the release boots on: one block each, read by
# device_lib.sh and run_devices.sh (which finds the blocks by their
# `board NAME` lines, and stops, naming the block, at one whose name or
# facts do not fit: tests/support/facts.sh has the rule). A new board is
# one block here and, if qemu or its tools need one, its packages in
# scripts/deps.sh.
#
# Each block sets, with NAME's "-" written "_":
#   NAME_kernel   the Debian kernel meta package that names its kernel,
#                 with its architecture; or, with NAME_kernel_build, the
#                 Debian kernel source package to build it from
#   NAME_modules  the kernel modules its network needs, in load order
#   NAME_qemu     qemu-system-arm's machine, memory and network device;
#                 the network device's netdev is net0
#   NAME_dtb      the device tree it boots with, a file of the kernel
#                 package (empty: the machine's own)
#   NAME_dtb_fix  if defined, NAME_dtb_fix DTB mends that tree for qemu
#   NAME_runs     the boots on it, each ABI/C library: "old" the release's
#                 glibc, "host" the build machine's, "musl" the release of
#                 the ABI's musl triple on the musl it was built against
# and, if it needs them:
#   NAME_kernel_build  a kernel built from NAME_kernel's source: its
#                 starting configuration (a defconfig, or allnoconfig), then
#                 the options it enables (-NAME: disables), each of which
#                 the built configuration must hold; the device cache keeps
#                 it, keyed by the source's version and these words
#   NAME_append   kernel arguments after the harness's own (console=ttyAMA0
#                 rdinit=/init): a later console= wins
#   NAME_dtb_fix  if defined, NAME_dtb_fix DTB mends that tree for qemu
BOARD_FACTS="kernel modules qemu dtb runs"
BOARD_OPTIONAL="dtb_fix kernel_build append"
# The values a fact may take, each an extended regular expression of the
# whole value, its words joined by single blanks; facts.sh checks every
# block's against them.
declare -A BOARD_VALUES=(
  [kernel]='linux-image-[a-z0-9.-]+:(armel|armhf)|linux-source-[0-9.]+'
  [modules]='([a-z0-9_/-]+( [a-z0-9_/-]+)*)?'
  [dtb]='([a-z0-9.-]+\.dtb)?'
  [runs]='(armel|armhf)/(old|host|musl)( (armel|armhf)/(old|host|musl))*'
  [kernel_build]='([a-z0-9_]+_defconfig|allnoconfig)( -?[A-Z0-9_]+)*'
  [append]='[^"]*'
)

board() { :; }

# qemu's "virt" board, a Cortex-A15 with Debian's ARMv7 kernel, which runs
# the armel (ARMv5TE) userland too.
board virt
virt_kernel=linux-image-armmp:armhf
virt_modules="drivers/virtio/virtio_mmio net/core/failover
  drivers/net/net_failover drivers/net/virtio_net"
virt_qemu="-M virt -cpu cortex-a15 -m 256 -device virtio-net-device,netdev=net0"
virt_dtb=
virt_runs="armel/old armel/host armhf/old armhf/host armhf/musl"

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

# QEMU's Versatile Express with a Cortex-A9, the class of many storage
# devices' processors, on Debian's ARMv7 kernel and its own device tree,
# networked by its on-board LAN9118.
board vexpress-a9
vexpress_a9_kernel=linux-image-armmp:armhf
vexpress_a9_modules="drivers/net/phy/libphy drivers/net/phy/smsc
  drivers/net/ethernet/smsc/smsc911x"
vexpress_a9_qemu="-M vexpress-a9 -cpu cortex-a9 -m 256 -net nic,model=lan9118,netdev=net0"
vexpress_a9_dtb=vexpress-v2p-ca9.dtb
vexpress_a9_runs="armel/old armhf/old armhf/musl"

# QEMU's Versatile PB, an ARM926EJ-S: ARMv5TE, the core of many older
# storage devices and the oldest armel runs on. No Debian kernel package
# boots it, so its kernel is built from Debian's source with the
# smallest configuration that boots it here: the ARMv5 core and the board
# (no ARMv6 or v7 beside them), EABI, its PL011 console and SMC91C111
# network (which wants GPIOLIB under a device tree), the initramfs, ELF
# and scripts, devtmpfs, tmpfs, /proc and /sys, and what BusyBox's httpd
# and shell call of the kernel.
board versatilepb
versatilepb_kernel=linux-source-6.1
versatilepb_kernel_build="allnoconfig MMU ARCH_MULTIPLATFORM -ARCH_MULTI_V7 -ARCH_MULTI_V6 ARCH_MULTI_V5 ARCH_VERSATILE AEABI OF PRINTK TTY SERIAL_AMBA_PL011 SERIAL_AMBA_PL011_CONSOLE BLK_DEV_INITRD RD_GZIP BINFMT_ELF BINFMT_SCRIPT DEVTMPFS TMPFS SHMEM PROC_FS SYSFS MULTIUSER FUTEX POSIX_TIMERS EPOLL SIGNALFD FILE_LOCKING NET INET UNIX PACKET NETDEVICES ETHERNET NET_VENDOR_SMSC GPIOLIB SMC91X"
versatilepb_modules=
versatilepb_qemu="-M versatilepb -m 256 -net nic,model=smc91c111,netdev=net0"
versatilepb_dtb=versatile-pb.dtb
versatilepb_runs="armel/old armel/host armel/musl"

# An Orange Pi PC: Allwinner H3, four Cortex-A7, on Debian's ARMv7 kernel
# and its own device tree, networked by the H3's EMAC; its console is the
# H3's first UART, an 8250.
board orangepi-pc
orangepi_pc_kernel=linux-image-armmp:armhf
orangepi_pc_modules="drivers/net/phy/libphy drivers/net/phy/fixed_phy
  drivers/net/mdio/fwnode_mdio drivers/net/mdio/of_mdio drivers/net/phy/phylink
  drivers/net/pcs/pcs_xpcs drivers/net/mdio/mdio-mux
  drivers/net/ethernet/stmicro/stmmac/stmmac
  drivers/net/ethernet/stmicro/stmmac/stmmac-platform
  drivers/net/ethernet/stmicro/stmmac/dwmac-sun8i"
orangepi_pc_qemu="-M orangepi-pc -m 1024 -net nic,netdev=net0"
orangepi_pc_dtb=sun8i-h3-orangepi-pc.dtb
orangepi_pc_append="console=ttyS0,115200"
orangepi_pc_runs="armhf/old"

# A Cubieboard: Allwinner A10, a Cortex-A8 (the first ARMv7-A core), on
# Debian's ARMv7 kernel and its own device tree, networked by the A10's
# EMAC; its console is the A10's first UART, an 8250.
board cubieboard
cubieboard_kernel=linux-image-armmp:armhf
cubieboard_modules="drivers/net/phy/libphy drivers/net/phy/fixed_phy drivers/net/mdio/fwnode_mdio
  drivers/net/mdio/of_mdio drivers/net/mdio/mdio-sun4i
  drivers/net/ethernet/allwinner/sun4i-emac"
cubieboard_qemu="-M cubieboard -m 512 -net nic,netdev=net0"
cubieboard_dtb=sun4i-a10-cubieboard.dtb
cubieboard_append="console=ttyS0,115200"
cubieboard_runs="armel/old armhf/old"
