# SPDX-License-Identifier: MIT
# tarnu_add_backend(NAME
#   SOURCES src...            the backend's sources; one of them defines
#                             const tarnu_backend *tarnu_backend_<NAME>(void)
#   HEADER file.h             its public header (installed)
#   LIBRARIES lib...          what it links (imported targets)
#   PACKAGES "Pkg args"...    find_dependency() lines for CMake consumers
#   PC_REQUIRES mod...        pkg-config modules for pkg-config consumers
#   DESCRIPTION "text"
#   [TEST_ONLY])              built for the tests alone: no install, no
#                             component, plugin left in the build folder
#
# Makes two things from the same sources:
#   tarnu_backend_<NAME> (tarnu::backend_<NAME>), a static library for hosts
#     that link the backend in, with the CMake component <NAME> and the
#     pkg-config module tarnu-backend-<NAME>;
#   tarnu-<NAME>.so, a plugin module exporting only tarnu_plugin_backend(),
#     built into <build>/lib/tarnu/backends and installed into
#     <libdir>/tarnu/backends.
set(TARNU_BACKEND_CXX_FLAGS -fno-exceptions -fno-rtti -Wall -Wextra -Wshadow -Wformat=2)
set(TARNU_PLUGIN_BUILD_DIR "${CMAKE_BINARY_DIR}/lib/tarnu/backends")
set(TARNU_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/tarnu/backends")
set(TARNU_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarnu")
set_property(GLOBAL PROPERTY TARNU_BACKENDS "")
file(RELATIVE_PATH TARNU_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TARNU_PC_TO_PREFIX "${TARNU_PC_TO_PREFIX}")

function(tarnu_add_backend name)
  cmake_parse_arguments(PARSE_ARGV 1 B "TEST_ONLY" "HEADER;DESCRIPTION" "SOURCES;LIBRARIES;PACKAGES;PC_REQUIRES")
  string(REPLACE "-" "_" cname "${name}")
  set(lib tarnu_backend_${cname})

  # The library carries the common objects (and the curl ones where it
  # speaks through curl), so that a host links it with its public
  # dependencies alone and no internal archive is installed.
  set(_libs ${B_LIBRARIES})
  set(_objects $<TARGET_OBJECTS:tarnu_backend_common_objects>)
  set(_inner tarnu_backend_common_objects)
  if("tarnu::backend_curl" IN_LIST _libs)
    list(REMOVE_ITEM _libs tarnu::backend_curl)
    list(APPEND _objects $<TARGET_OBJECTS:tarnu_backend_curl_objects>)
    list(APPEND _inner tarnu_backend_curl_objects)
  endif()
  add_library(${lib} STATIC ${B_SOURCES} ${_objects})
  add_library(tarnu::backend_${cname} ALIAS ${lib})
  set_target_properties(${lib} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    EXPORT_NAME backend_${cname}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${lib} PUBLIC
    "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  target_compile_options(${lib} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TARNU_BACKEND_CXX_FLAGS}>)
  foreach(_o IN LISTS _inner)
    target_include_directories(${lib} PUBLIC "$<BUILD_INTERFACE:$<TARGET_PROPERTY:${_o},INTERFACE_INCLUDE_DIRECTORIES>>")
  endforeach()
  target_link_libraries(${lib} PUBLIC tarnu yyjson::yyjson ${_libs})

  # The plugin: the same code behind the one entry point the command and
  # other hosts look up with dlsym.
  set(entry "${CMAKE_CURRENT_BINARY_DIR}/tarnu_plugin_${cname}.c")
  file(WRITE "${entry}.in"
    "#include \"tarnu.h\"\n"
    "const tarnu_backend *tarnu_backend_${cname}(void);\n"
    "__attribute__((visibility(\"default\"))) const tarnu_backend *tarnu_plugin_backend(void) {\n"
    "  return tarnu_backend_${cname}();\n}\n")
  configure_file("${entry}.in" "${entry}" COPYONLY)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/tarnu_plugin.map")
  file(WRITE "${map}.in" "{\n  global:\n    tarnu_plugin_backend;\n  local:\n    *;\n};\n")
  configure_file("${map}.in" "${map}" COPYONLY)
  add_library(tarnu_plugin_${cname} MODULE "${entry}")
  target_include_directories(tarnu_plugin_${cname} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(tarnu_plugin_${cname} PRIVATE ${lib})
  target_link_options(tarnu_plugin_${cname} PRIVATE "LINKER:--version-script=${map}" "LINKER:--no-undefined")
  set_target_properties(tarnu_plugin_${cname} PROPERTIES
    PREFIX ""
    OUTPUT_NAME tarnu-${name}
    LIBRARY_OUTPUT_DIRECTORY "${TARNU_PLUGIN_BUILD_DIR}"
    LINK_DEPENDS "${map}")
  # Installed plugins find the installed libtarnu two folders up.
  set_target_properties(tarnu_plugin_${cname} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
  if(B_TEST_ONLY)
    # Kept out of the plugin folder, so that the command does not list it.
    set_target_properties(tarnu_plugin_${cname} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    return()
  endif()

  install(TARGETS ${lib} EXPORT tarnuBackend_${cname}Targets ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(EXPORT tarnuBackend_${cname}Targets NAMESPACE tarnu:: DESTINATION "${TARNU_CMAKE_DIR}")
  install(TARGETS tarnu_plugin_${cname} LIBRARY DESTINATION "${TARNU_PLUGIN_INSTALL_DIR}")
  if(B_HEADER)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/${B_HEADER}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()

  # The CMake component: its dependencies, then its targets.
  set(comp "${PROJECT_BINARY_DIR}/tarnu-backend-${name}.cmake")
  set(text "include(CMakeFindDependencyMacro)\n")
  foreach(pkg IN LISTS B_PACKAGES)
    string(APPEND text "find_dependency(${pkg})\n")
  endforeach()
  string(APPEND text "include(\"\${CMAKE_CURRENT_LIST_DIR}/tarnuBackend_${cname}Targets.cmake\")\n")
  file(WRITE "${comp}" "${text}")
  install(FILES "${comp}" DESTINATION "${TARNU_CMAKE_DIR}")

  # The pkg-config module.
  string(REPLACE ";" " " pc_requires "${B_PC_REQUIRES}")
  set(pc "${PROJECT_BINARY_DIR}/tarnu-backend-${name}.pc")
  file(WRITE "${pc}"
    "prefix=\${pcfiledir}/${TARNU_PC_TO_PREFIX}\n"
    "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
    "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n"
    "Name: tarnu-backend-${name}\n"
    "Description: ${B_DESCRIPTION}\n"
    "Version: ${PROJECT_VERSION}\n"
    "Requires: tarnu ${pc_requires}\n"
    "Libs: -L\${libdir} -ltarnu_backend_${cname} -lyyjson\n"
    "Cflags: -I\${includedir}\n")
  install(FILES "${pc}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

  set_property(GLOBAL APPEND PROPERTY TARNU_BACKENDS "${name}")
  # The one description of the backend: its pkg-config module's, and the
  # line tarnu backends shows.
  set_property(GLOBAL PROPERTY TARNU_BACKEND_DESCRIPTION_${name} "${B_DESCRIPTION}")
endfunction()

# tarnu_add_backend_tests(NAME [LIBRARIES lib...] [LABELS label...])
# One test executable per test_*.cpp of the calling folder, linked with the
# backend's static library and the backend test helpers; every case runs as
# its own CTest test.
function(tarnu_add_backend_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "TIMEOUT" "LIBRARIES;LABELS")
  string(REPLACE "-" "_" cname "${name}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  tarnu_timeout(T_TIMEOUT ${T_TIMEOUT})
  file(GLOB files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp")
  foreach(file IN LISTS files)
    get_filename_component(test "${file}" NAME_WE)
    set(exe backend_${cname}_${test})
    add_executable(${exe} "${file}")
    target_link_libraries(${exe} PRIVATE tarnu_backend_${cname} tarnu_backend_testing GTest::gtest_main ${T_LIBRARIES})
    target_compile_options(${exe} PRIVATE -Wall -Wextra)
    target_compile_definitions(${exe} PRIVATE
      TARNU_EXE="${CMAKE_BINARY_DIR}/bin/tarnu"
      TARNU_PLUGIN_DIR="${TARNU_PLUGIN_BUILD_DIR}")
    add_dependencies(${exe} tarnu_plugin_${cname})
    gtest_discover_tests(${exe} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "backend;${name};${T_LABELS}")
  endforeach()
endfunction()
