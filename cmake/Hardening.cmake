# Hardening and sanitizer flags for every target of the build.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
# 64-bit file offsets on 32-bit ARM too: readdir() of a 32-bit program
# otherwise fails on file systems with 64-bit directory offsets.
add_compile_definitions(_FILE_OFFSET_BITS=64)
add_link_options(-Wl,-z,relro,-z,now -Wl,--as-needed)

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SANITIZE})
elseif(NOT CROSS_LIBC STREQUAL "musl")
  # Fortified libc calls need the optimiser; sanitizers replace them; musl
  # has none.
  add_compile_definitions(
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

# Coverage for the fuzzers in every library they call.
if(BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
