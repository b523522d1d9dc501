# ARMv7-A with VFP, hard float, on musl (the armhf devices of musl-based firmware).
# Tests run on a Cortex-A9 model.
set(CROSS_TRIPLE arm-linux-musleabihf)
set(CROSS_COMPILER_TRIPLE arm-linux-gnueabihf)
set(CROSS_MUSL_LOADER /lib/ld-musl-armhf.so.1)
set(CROSS_ARCH_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CROSS_QEMU_CPU cortex-a9)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-musl.cmake)
