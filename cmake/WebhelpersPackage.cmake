# The helper module as a package for the web interface's other programs:
# webhelpers.pc for pkg-config and a CMake package configuration
# (find_package(webhelpers CONFIG), target webhelpers::webhelpers), both
# in the development component, both relocatable (pkg-config's sysroot,
# CMake's find root). The module calls the device library
# (Scsi_To_Disk_Name, Translate_Share_Path), so both name the one this
# build links: the stand-in or DEVICE_LIBRARY.
include(CMakePackageConfigHelpers)

# The device library as a linker's -l name: "libdev.so.1" and "/x/libdev.so"
# are "dev"; a file of another name is taken whole (-l:name).
# DEVICE_LIBRARY_LINK_NAME says it where DEVICE_LIBRARY names files that
# stand for it (the release links its own copies of what the name found).
set(DEVICE_LIBRARY_LINK_NAME "" CACHE STRING
    "The device library's -l name in the helper module's package (empty: from DEVICE_LIBRARY)")
if(DEVICE_LIBRARY_LINK_NAME)
  set(WEBHELPERS_DEVICE_LINK_NAME "${DEVICE_LIBRARY_LINK_NAME}")
elseif(DEVICE_LIBRARY)
  get_filename_component(device_file "${DEVICE_LIBRARY}" NAME)
  if(device_file MATCHES "^lib(.+)\\.(so(\\..*)?|a)$")
    set(WEBHELPERS_DEVICE_LINK_NAME "${CMAKE_MATCH_1}")
  elseif(IS_ABSOLUTE "${DEVICE_LIBRARY}")
    set(WEBHELPERS_DEVICE_LINK_NAME ":${device_file}")
  else()
    set(WEBHELPERS_DEVICE_LINK_NAME "${DEVICE_LIBRARY}")
  endif()
else()
  set(WEBHELPERS_DEVICE_LINK_NAME device_standin)
endif()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/webhelpers)
# From the configuration's folder back to the prefix.
file(RELATIVE_PATH WEBHELPERS_PREFIX_FROM_CONFIG
  /prefix/${package_dir} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/webhelpers-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/webhelpers-config.cmake @ONLY)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/webhelpers-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/webhelpers-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/webhelpers-config-version.cmake
        DESTINATION ${package_dir} COMPONENT development)

# The pkg-config file names the prefix given at install time (--prefix):
# filled in twice, now with what the build knows, then by the install.
set(prefix "@prefix@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/webhelpers.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/webhelpers.pc.in @ONLY)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  message(STATUS \"Installing: \${pc_dir}/webhelpers.pc\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/webhelpers.pc.in\"
    \"\${pc_dir}/webhelpers.pc\" @ONLY)"
  COMPONENT development)
