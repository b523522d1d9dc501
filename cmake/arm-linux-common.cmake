# Shared part of the 32-bit ARM toolchain files. The including file sets
# CROSS_TRIPLE, CROSS_ARCH_FLAGS and CROSS_QEMU_CPU.
#
# CROSS_PREFIX names the tools (<prefix>gcc, <prefix>g++); CROSS_SYSROOT is
# the target's library root. Debian's cross compilers know their root
# already; any other root (a device SDK's) is also passed to the compiler
# as its sysroot.
#
# CMake reads this file more than once (each try_compile too): every
# setting below is worked out afresh from the cache variables, none is
# written back to the cache, so each read gives the same flags.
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

# CROSS_LIBC_ROOT: a C library root (include/, lib/) to build against in
# place of the cross compiler's own, such as an older Debian release's
# cross packages unpacked (scripts/release.sh). Debian's cross gcc searches
# /usr/<triple>/{include,lib} before any --sysroot, so the root's headers
# come in an include order of our own after the compiler's, and its start
# files and libraries before the compiler's. Its libc.so linker script must
# name its libraries without a directory.
set(CROSS_LIBC_ROOT "" CACHE PATH "C library root to build against (empty: the compiler's)")
if(CROSS_LIBC_ROOT)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE cross_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null
    OUTPUT_QUIET ERROR_VARIABLE cross_search)
  # The compiler's C++ header folders, in its order.
  string(REPLACE "\n" ";" cross_search "${cross_search}")
  set(cross_cxx_includes "")
  foreach(line IN LISTS cross_search)
    string(STRIP "${line}" line)
    if(line MATCHES "/c[+][+]/")
      list(APPEND cross_cxx_includes "${line}")
    endif()
  endforeach()
  set(cross_c_flags "-nostdinc -isystem ${cross_gcc_include} -isystem ${CROSS_LIBC_ROOT}/include")
  set(cross_cxx_flags "-nostdinc")
  foreach(dir IN LISTS cross_cxx_includes)
    string(APPEND cross_cxx_flags " -isystem ${dir}")
  endforeach()
  string(APPEND cross_cxx_flags " -isystem ${cross_gcc_include} -isystem ${CROSS_LIBC_ROOT}/include")
  set(CMAKE_C_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} ${cross_c_flags}")
  set(CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT} ${cross_cxx_flags}")
  set(cross_link "-B${CROSS_LIBC_ROOT}/lib/ -L${CROSS_LIBC_ROOT}/lib -Wl,-rpath-link,${CROSS_LIBC_ROOT}/lib")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${cross_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${cross_link}")
  # The root that holds that C library's usr/<triple>.
  get_filename_component(CROSS_RUN_ROOT "${CROSS_LIBC_ROOT}/.." ABSOLUTE)
else()
  set(CROSS_RUN_ROOT "${CROSS_SYSROOT}")
endif()

# Libraries are looked for in the root the programs run on; a root named
# on the command line, such as a firmware build's staging root holding the
# helper module's package, is searched as well.
if(NOT "${CROSS_RUN_ROOT}" IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH "${CROSS_RUN_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs every test program under qemu-arm, with the dynamic loader
# and libc of CROSS_RUN_ROOT; tests that start the program themselves use
# the same command, so its path is absolute.
# A build of the product alone (the release) needs no emulator.
find_program(CROSS_QEMU qemu-arm)
if(CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CROSS_QEMU}" -L "${CROSS_RUN_ROOT}")
  if(CROSS_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${CROSS_QEMU_CPU})
  endif()
endif()
