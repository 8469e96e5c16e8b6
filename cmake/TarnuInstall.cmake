# SPDX-License-Identifier: MIT
# Installation: the library, its header, a CMake package (tarnu::tarnu) and a
# pkg-config file. A yyjson that the build fetched for itself is installed
# beside the library, so that the installed copy is complete.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNU_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarnu")

install(TARGETS tarnu EXPORT tarnuTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/tarnu.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

if(TARNU_YYJSON_PREFIX AND yyjson_LIBRARY MATCHES "^${TARNU_YYJSON_PREFIX}")
  get_filename_component(_yy_dir "${yyjson_LIBRARY}" DIRECTORY)
  file(GLOB _yy_libs "${_yy_dir}/libyyjson.so*")
  install(FILES ${_yy_libs} DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(FILES "${yyjson_INCLUDE_DIR}/yyjson.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
endif()

install(EXPORT tarnuTargets NAMESPACE tarnu:: DESTINATION "${TARNU_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tarnuConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tarnuConfig.cmake" INSTALL_DESTINATION "${TARNU_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tarnuConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/tarnuConfig.cmake"
  "${PROJECT_BINARY_DIR}/tarnuConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/Findyyjson.cmake"
  DESTINATION "${TARNU_CMAKE_DIR}")

# The .pc file names its prefix relative to itself, so that an install into
# another prefix (cmake --install --prefix) stays right.
file(RELATIVE_PATH TARNU_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TARNU_PC_TO_PREFIX "${TARNU_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/tarnu.pc.in" "${PROJECT_BINARY_DIR}/tarnu.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tarnu.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
