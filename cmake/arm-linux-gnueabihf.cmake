# ARMv7-A with VFP, hard float (Debian armhf). Tests run on a Cortex-A9
# model.
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CROSS_ARCH_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CROSS_QEMU_CPU cortex-a9)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-common.cmake)
