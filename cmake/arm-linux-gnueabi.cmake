# ARMv5TE, soft float (Debian armel): the oldest cores. Tests run on an
# ARM926 model, so no later instruction goes unnoticed.
set(CROSS_TRIPLE arm-linux-gnueabi)
set(CROSS_ARCH_FLAGS "-march=armv5te -mfloat-abi=soft -marm")
set(CROSS_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-common.cmake)
