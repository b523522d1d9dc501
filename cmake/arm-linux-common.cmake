# Shared part of the 32-bit ARM toolchain files. The including file sets
# CROSS_TRIPLE, CROSS_ARCH_FLAGS and CROSS_QEMU_CPU.
#
# CROSS_PREFIX names the tools (<prefix>gcc, <prefix>g++); CROSS_SYSROOT is
# the target's library root, where qemu-arm finds the dynamic loader and
# libc. Debian's cross compilers know their root already; any other root
# (a device SDK's) is also passed to the compiler as its sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CROSS_PREFIX "${CROSS_TRIPLE}-" CACHE STRING "Prefix of the cross tools")
set(CROSS_SYSROOT "/usr/${CROSS_TRIPLE}" CACHE PATH "Target library root")

set(CMAKE_C_COMPILER "${CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${CROSS_PREFIX}g++")
set(CMAKE_CXX_FLAGS_INIT "${CROSS_ARCH_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${CROSS_ARCH_FLAGS}")
if(NOT CROSS_SYSROOT STREQUAL "/usr/${CROSS_TRIPLE}")
  set(CMAKE_SYSROOT "${CROSS_SYSROOT}")
endif()

set(CMAKE_FIND_ROOT_PATH "${CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs every test program under qemu-arm; tests that start the
# program themselves use the same command, so its path is absolute.
find_program(CROSS_QEMU qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CROSS_QEMU}" -L "${CROSS_SYSROOT}")
if(CROSS_QEMU_CPU)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${CROSS_QEMU_CPU})
endif()
