# zelk_c_library(TARGET VERSION v LOG_DOMAIN d EXPORTS map PKGCONFIG pc.in
#                HEADERS h... HEADER_C_STANDARD 99|11 [INSTALL_CHECK program.c] [COMPONENTS c...]
#                [INSTALL_LIBDIR dir] [INSTALL_INCLUDEDIR dir])
# The conventions of the zelk C libraries: C headers under include/zelk, GLib pinned to
# 2.74, hidden visibility with a linker version script as the export list, a soname,
# and installed headers, library and pkg-config file. With the tests on it also checks
# that each header compiles alone as C, that the exports match the list, and (INSTALL_CHECK)
# that a C program builds from the installed files of COMPONENTS and runs. The library and its
# pkg-config file install under INSTALL_LIBDIR, its headers under INSTALL_INCLUDEDIR/zelk (by
# default the usual places; the pc file's @ZELK_PC_LIBDIR@ and @ZELK_PC_INCLUDEDIR@ name them).
function(zelk_c_library target)
  cmake_parse_arguments(ARG ""
    "VERSION;LOG_DOMAIN;EXPORTS;PKGCONFIG;HEADER_C_STANDARD;INSTALL_CHECK;INSTALL_LIBDIR;INSTALL_INCLUDEDIR"
    "HEADERS;COMPONENTS" ${ARGN})
  if(NOT ARG_INSTALL_LIBDIR)
    set(ARG_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(NOT ARG_INSTALL_INCLUDEDIR)
    set(ARG_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
  string(REGEX MATCH "^[0-9]+" soversion ${ARG_VERSION})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${ZELKLIB_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_include_directories(${target} PRIVATE ${ZELKLIB_PRIVATE_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::GLIB)
  target_compile_definitions(${target} PRIVATE
    G_LOG_DOMAIN="${ARG_LOG_DOMAIN}"
    GLIB_VERSION_MIN_REQUIRED=GLIB_VERSION_2_74
    GLIB_VERSION_MAX_ALLOWED=GLIB_VERSION_2_74)
  set_target_properties(${target} PROPERTIES
    VERSION ${ARG_VERSION}
    SOVERSION ${soversion}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${ARG_EXPORTS})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${ARG_EXPORTS}")
  # clang leaves the sanitizer and coverage runtimes to the program that loads the library.
  if(NOT ZELK_FUZZ)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} PROPERTY ZELK_EXPORTS ${ARG_EXPORTS})

  install(TARGETS ${target} LIBRARY DESTINATION ${ARG_INSTALL_LIBDIR} COMPONENT ${target})
  list(TRANSFORM ARG_HEADERS PREPEND ${ZELKLIB_INCLUDE_DIR}/zelk/ OUTPUT_VARIABLE header_paths)
  install(FILES ${header_paths} DESTINATION ${ARG_INSTALL_INCLUDEDIR}/zelk COMPONENT ${target})
  get_filename_component(pc_name ${ARG_PKGCONFIG} NAME_WE)
  set(ZELK_LIB_VERSION ${ARG_VERSION})
  set(ZELK_PC_LIBDIR ${ARG_INSTALL_LIBDIR})
  set(ZELK_PC_INCLUDEDIR ${ARG_INSTALL_INCLUDEDIR})
  # Relative to the pc file, so that an install under another prefix still resolves.
  file(RELATIVE_PATH ZELK_PC_TO_PREFIX "/p/${ARG_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ZELK_PC_TO_PREFIX "${ZELK_PC_TO_PREFIX}")
  configure_file(${ARG_PKGCONFIG} ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc
    DESTINATION ${ARG_INSTALL_LIBDIR}/pkgconfig COMPONENT ${target})

  if(ZELK_BUILD_TESTS)
    zelk_c_library_checks(${target} ${pc_name})
  endif()
endfunction()

# The checks of one library (called by zelk_c_library with its parsed arguments in scope).
macro(zelk_c_library_checks target pc_name)
  # Every public header compiles on its own as C.
  set(header_sources)
  foreach(header IN LISTS ARG_HEADERS)
    string(REPLACE ".h" "-as-c.c" source ${header})
    string(MAKE_C_IDENTIFIER "${header}" ident)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/headers/${source}
         "#include <zelk/${header}>\nint zelk_header_check_${ident};\n")
    list(APPEND header_sources ${CMAKE_CURRENT_BINARY_DIR}/headers/${source})
  endforeach()
  add_library(${target}-headers-as-c OBJECT ${header_sources})
  target_link_libraries(${target}-headers-as-c PRIVATE ${target})
  set_target_properties(${target}-headers-as-c PROPERTIES
    C_STANDARD ${ARG_HEADER_C_STANDARD} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${target}-headers-as-c PRIVATE -Wpedantic -Werror)

  # The library exports exactly the names of its export list.
  add_test(NAME ${target}-exports
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> -DEXPORTS=${ARG_EXPORTS}
            -P ${PROJECT_SOURCE_DIR}/cmake/check-exports.cmake)

  # The installed headers, library and pkg-config file are enough to build a C program.
  # (The sanitizer build's library needs its runtime, so it is checked in the plain build.)
  if(ARG_INSTALL_CHECK AND NOT ZELK_SANITIZE)
    set(components ${ARG_COMPONENTS} ${target})
    string(REPLACE ";" "," components "${components}")
    add_test(NAME ${target}-installed-use
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
              -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check -DCC=${CMAKE_C_COMPILER}
              -DCOMPONENTS=${components} -DPACKAGE=${pc_name}
              -DSOURCE=${ARG_INSTALL_CHECK}
              -P ${ZELKLIB_CMAKE_DIR}/check-install.cmake)
  endif()
endmacro()
