# ARMv5TE, soft float, on musl (the armel devices of musl-based firmware). Tests run on
# an ARM926 model.
set(CROSS_TRIPLE arm-linux-musleabi)
set(CROSS_COMPILER_TRIPLE arm-linux-gnueabi)
set(CROSS_MUSL_LOADER /lib/ld-musl-arm.so.1)
set(CROSS_ARCH_FLAGS "-march=armv5te -mfloat-abi=soft -marm")
set(CROSS_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-musl.cmake)
