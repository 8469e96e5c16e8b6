# SPDX-License-Identifier: MIT
# Installation: the library, its header, a CMake package (tarnu::tarnu), a
# pkg-config file, the manual pages and the documents. A yyjson that the
# build fetched for itself is installed beside the library, so that the
# installed copy is complete: its header under include/tarnu/yyjson, out of
# the public include folder where it would shadow a host's own yyjson (only
# the CMake package reads it, to find the library for the static backends),
# and its licence under share/doc/tarnu.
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
  install(FILES "${yyjson_INCLUDE_DIR}/yyjson.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarnu/yyjson")
  set(_yy_copyright "${TARNU_YYJSON_PREFIX}/share/doc/libyyjson0/copyright")
  if(EXISTS "${_yy_copyright}")
    install(FILES "${_yy_copyright}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME yyjson.copyright)
  endif()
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

# The manual pages, and the documents a user reads beside them: the licence,
# the notices of the libraries the plugins link, the README, the guides and
# each backend's README (the one place its configuration keys are stated),
# laid out as in the source tree so that their links between each other hold.
install(FILES "${PROJECT_SOURCE_DIR}/docs/man/tarnu.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/docs/man/tarnu.3" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/README.md"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs"
  FILES_MATCHING PATTERN "*.md")
install(FILES "${PROJECT_SOURCE_DIR}/backends/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}/backends")
get_property(_shipped GLOBAL PROPERTY TARNU_BACKENDS)
foreach(_b IN LISTS _shipped)
  if(EXISTS "${PROJECT_SOURCE_DIR}/backends/${_b}/README.md")
    install(FILES "${PROJECT_SOURCE_DIR}/backends/${_b}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}/backends/${_b}")
  endif()
endforeach()
if(EXISTS "${PROJECT_SOURCE_DIR}/bindings/java/README.md")
  install(FILES "${PROJECT_SOURCE_DIR}/bindings/java/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}/bindings/java")
endif()
