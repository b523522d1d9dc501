# Shared part of the 32-bit ARM toolchain files. The including file sets
# CROSS_TRIPLE, CROSS_ARCH_FLAGS and CROSS_QEMU_CPU; a musl triple's file
# (arm-linux-musl.cmake) also CROSS_COMPILER_TRIPLE, the Debian cross
# compiler's triple, and the C library root's folders.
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

if(NOT CROSS_COMPILER_TRIPLE)
  set(CROSS_COMPILER_TRIPLE "${CROSS_TRIPLE}")
endif()
set(CROSS_PREFIX "${CROSS_COMPILER_TRIPLE}-" CACHE STRING "Prefix of the cross tools")
set(CROSS_SYSROOT "/usr/${CROSS_COMPILER_TRIPLE}" CACHE PATH "Target library root")

set(CMAKE_C_COMPILER "${CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${CROSS_PREFIX}g++")
set(CMAKE_CXX_FLAGS_INIT "${CROSS_ARCH_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${CROSS_ARCH_FLAGS}")
if(NOT CROSS_SYSROOT STREQUAL "/usr/${CROSS_COMPILER_TRIPLE}")
  set(CMAKE_SYSROOT "${CROSS_SYSROOT}")
endif()

# CROSS_LIBC_ROOT: a C library root to build against in place of the
# cross compiler's own, such as an older Debian release's cross packages
# unpacked (scripts/release.sh): its headers in CROSS_LIBC_INCLUDE, its
# start files and libraries in CROSS_LIBC_LIBS, by default include/ and
# lib/ of the root. Debian's cross gcc searches /usr/<triple>/{include,lib}
# before any --sysroot, so the root's headers come in an include order of
# our own after the compiler's, and its start files and libraries before
# the compiler's. A libc.so linker script there must name its libraries
# without a directory.
set(CROSS_LIBC_ROOT "" CACHE PATH "C library root to build against (empty: the compiler's)")
if(CROSS_LIBC_ROOT)
  if(NOT CROSS_LIBC_INCLUDE)
    set(CROSS_LIBC_INCLUDE "${CROSS_LIBC_ROOT}/include")
    set(CROSS_LIBC_LIBS "${CROSS_LIBC_ROOT}/lib")
    # The root that holds that C library's usr/<triple>.
    get_filename_component(CROSS_RUN_ROOT "${CROSS_LIBC_ROOT}/.." ABSOLUTE)
  endif()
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
  set(cross_c_flags "-nostdinc -isystem ${cross_gcc_include} -isystem ${CROSS_LIBC_INCLUDE}")
  set(cross_cxx_flags "-nostdinc")
  foreach(dir IN LISTS cross_cxx_includes)
    string(APPEND cross_cxx_flags " -isystem ${dir}")
  endforeach()
  string(APPEND cross_cxx_flags " -isystem ${cross_gcc_include} -isystem ${CROSS_LIBC_INCLUDE}")
  set(CMAKE_C_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} ${cross_c_flags}")
  set(CMAKE_CXX_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT} ${cross_cxx_flags}")
  set(cross_link "")
  foreach(dir IN LISTS CROSS_LIBC_LIBS)
    string(APPEND cross_link " -B${dir}/ -L${dir} -Wl,-rpath-link,${dir}")
  endforeach()
  if(CROSS_LIBC STREQUAL "musl")
    # At the end of every link, where a project's own linker flags cannot
    # drop them: without them the link takes glibc.
    set(CMAKE_C_STANDARD_LIBRARIES_INIT "${cross_link} ${CROSS_LIBC_LINK_FLAGS}")
    set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${cross_link} ${CROSS_LIBC_LINK_FLAGS}")
  else()
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${cross_link}")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "${cross_link}")
  endif()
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
