# Finds yyjson by its header and library, reading the version from the header
# (packaged builds of yyjson do not always install a CMake version file).
#
# Searched: yyjson_ROOT / CMAKE_PREFIX_PATH and the system, then
# TARNU_YYJSON_PREFIX (a prefix unpacked by scripts/fetch-yyjson.sh).
# Defines yyjson_FOUND, yyjson_VERSION and the imported target yyjson::yyjson.

set(_yyjson_hints "")
if(TARNU_YYJSON_PREFIX)
  list(APPEND _yyjson_hints "${TARNU_YYJSON_PREFIX}")
endif()

find_path(yyjson_INCLUDE_DIR yyjson.h HINTS ${_yyjson_hints} PATH_SUFFIXES include)
find_library(yyjson_LIBRARY NAMES yyjson HINTS ${_yyjson_hints}
             PATH_SUFFIXES lib lib/${CMAKE_LIBRARY_ARCHITECTURE})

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
  add_library(yyjson::yyjson UNKNOWN IMPORTED)
  set_target_properties(yyjson::yyjson PROPERTIES
    IMPORTED_LOCATION "${yyjson_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${yyjson_INCLUDE_DIR}")
endif()
mark_as_advanced(yyjson_INCLUDE_DIR yyjson_LIBRARY)
