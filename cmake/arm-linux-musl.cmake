# Shared part of the musl toolchain files: Debian's cross compiler of the
# ABI (CROSS_COMPILER_TRIPLE), which knows glibc only, with musl's headers,
# start files and libc.so in place of glibc's, and musl's dynamic loader
# (CROSS_MUSL_LOADER) in the program's header. The including file sets
# what arm-linux-common.cmake takes, and those two.
#
# CROSS_LIBC_ROOT is where Debian's musl and musl-dev of the ABI are
# unpacked (default /, where they install: musl-dev:armhf); a device SDK
# built for musl brings its own compiler and sysroot instead (CROSS_PREFIX,
# CROSS_SYSROOT), and nothing here applies.
set(CROSS_LIBC musl)
set(CROSS_PREFIX "${CROSS_COMPILER_TRIPLE}-" CACHE STRING "Prefix of the cross tools")
set(CROSS_SYSROOT "/usr/${CROSS_COMPILER_TRIPLE}" CACHE PATH "Target library root")
set(CROSS_LIBC_ROOT "" CACHE PATH "musl root to build against (empty: /)")
# The compiler checks' projects read this file too, with these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_PREFIX CROSS_SYSROOT CROSS_LIBC_ROOT)
if(CROSS_SYSROOT STREQUAL "/usr/${CROSS_COMPILER_TRIPLE}")
  set(musl_root "${CROSS_LIBC_ROOT}")
  if(NOT musl_root)
    set(musl_root /)
  endif()
  string(REGEX REPLACE "/+$" "" musl_root "${musl_root}")
  if(NOT EXISTS "${musl_root}/lib/${CROSS_TRIPLE}/libc.so"
     OR NOT EXISTS "${musl_root}/usr/include/${CROSS_TRIPLE}/stdio.h")
    message(FATAL_ERROR "No musl of ${CROSS_TRIPLE} in '${musl_root}/': "
      "give CROSS_LIBC_ROOT, a folder where Debian's musl and musl-dev of the ABI "
      "are unpacked (lib/${CROSS_TRIPLE}/libc.so, usr/include/${CROSS_TRIPLE}), "
      "or an SDK's CROSS_PREFIX and CROSS_SYSROOT")
  endif()
  set(CROSS_LIBC_ROOT "${musl_root}/")
  set(CROSS_LIBC_INCLUDE "${musl_root}/usr/include/${CROSS_TRIPLE}")
  # libc.so first: usr/lib/<triple> holds musl's libc.a, which must not be
  # taken for it.
  set(CROSS_LIBC_LIBS "${musl_root}/lib/${CROSS_TRIPLE}" "${musl_root}/usr/lib/${CROSS_TRIPLE}")
  set(CROSS_LIBC_LINK_FLAGS "-Wl,-dynamic-linker,${CROSS_MUSL_LOADER}")
  set(CROSS_RUN_ROOT "${musl_root}")
  # libstdc++'s headers ask __GLIBC_PREREQ, which musl's do not define: no
  # glibc, of any version.
  set(CROSS_ARCH_FLAGS "${CROSS_ARCH_FLAGS} -include ${CMAKE_CURRENT_LIST_DIR}/musl-glibc-prereq.h")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-common.cmake)
