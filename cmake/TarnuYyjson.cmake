# SPDX-License-Identifier: MIT
# yyjson 0.12: the system's copy when it has one, else Debian's packages
# fetched into a prefix inside the build tree.
find_package(yyjson 0.12 QUIET)
if(NOT yyjson_FOUND)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "yyjson 0.12 not found: pass -DTARNU_YYJSON_PREFIX=<prefix holding include/yyjson.h and lib/libyyjson.so built for the target>")
  endif()
  set(_prefix "${CMAKE_BINARY_DIR}/_deps/yyjson")
  message(STATUS "yyjson 0.12 not on the system: fetching it into ${_prefix}")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-yyjson.sh" "${_prefix}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "fetching yyjson failed (${_rc})")
  endif()
  set(TARNU_YYJSON_PREFIX "${_prefix}/usr" CACHE PATH "prefix of the fetched yyjson" FORCE)
  find_package(yyjson 0.12 REQUIRED)
endif()
message(STATUS "yyjson ${yyjson_VERSION}: ${yyjson_LIBRARY}")
