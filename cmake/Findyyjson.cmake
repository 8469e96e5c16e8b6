# SPDX-License-Identifier: MIT
# Finds yyjson by its header and library, reading the version from the header
# (packaged builds of yyjson do not always install a CMake version file).
#
# Searched: TARNU_YYJSON_PREFIX (a prefix given by the user, or unpacked by
# scripts/fetch-yyjson.sh), then yyjson_ROOT / CMAKE_PREFIX_PATH and the system.
# Defines yyjson_FOUND, yyjson_VERSION and the imported target yyjson::yyjson.

# A prefix given as TARNU_YYJSON_PREFIX is searched first and as it stands,
# also under a cross-compiling toolchain that re-roots every other search
# into its sysroot.
if(TARNU_YYJSON_PREFIX)
  find_path(yyjson_INCLUDE_DIR yyjson.h PATHS "${TARNU_YYJSON_PREFIX}" PATH_SUFFIXES include include/tarnu/yyjson
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(yyjson_LIBRARY NAMES yyjson PATHS "${TARNU_YYJSON_PREFIX}"
               PATH_SUFFIXES lib lib/${CMAKE_LIBRARY_ARCHITECTURE}
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(yyjson_INCLUDE_DIR yyjson.h PATH_SUFFIXES include)
find_library(yyjson_LIBRARY NAMES yyjson PATH_SUFFIXES lib lib/${CMAKE_LIBRARY_ARCHITECTURE})

if(yyjson_INCLUDE_DIR AND EXISTS "${yyjson_INCLUDE_DIR}/yyjson.h")
  file(STRINGS "${yyjson_INCLUDE_DIR}/yyjson.h" _yyjson_version_line
       REGEX "^#define[ \t]+YYJSON_VERSION_STRING[ \t]+\"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" yyjson_VERSION "${_yyjson_version_line}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(yyjson
  REQUIRED_VARS yyjson_LIBRARY yyjson_INCLUDE_DIR
  VERSION_VAR yyjson_VERSION)

if(yyjson_FOUND AND NOT TARGET yyjson::yyjson)
  # A shared library is imported as such, so that libraries linking it
  # privately record it for their own consumers' link step.
  if(yyjson_LIBRARY MATCHES "\\.so(\\.[0-9]+)*$")
    add_library(yyjson::yyjson SHARED IMPORTED)
  else()
    add_library(yyjson::yyjson UNKNOWN IMPORTED)
  endif()
  set_target_properties(yyjson::yyjson PROPERTIES
    IMPORTED_LOCATION "${yyjson_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${yyjson_INCLUDE_DIR}")
endif()
mark_as_advanced(yyjson_INCLUDE_DIR yyjson_LIBRARY)
