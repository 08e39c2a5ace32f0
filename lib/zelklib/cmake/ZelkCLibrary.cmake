# zelk_c_library(TARGET VERSION v LOG_DOMAIN d EXPORTS map PKGCONFIG pc.in)
# The conventions of the zelk C libraries: C headers under include/, GLib pinned to
# 2.74, hidden visibility with a linker version script as the export list, a soname,
# and installed headers, library and pkg-config file.
function(zelk_c_library target)
  cmake_parse_arguments(ARG "" "VERSION;LOG_DOMAIN;EXPORTS;PKGCONFIG" "" ${ARGN})
  string(REGEX MATCH "^[0-9]+" soversion ${ARG_VERSION})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${ZELKLIB_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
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
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${ARG_EXPORTS}" "LINKER:--no-undefined")
  set_property(TARGET ${target} PROPERTY ZELK_EXPORTS ${ARG_EXPORTS})

  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${target})
  get_filename_component(pc_name ${ARG_PKGCONFIG} NAME_WE)
  set(ZELK_LIB_VERSION ${ARG_VERSION})
  # Relative to the pc file, so that an install under another prefix still resolves.
  file(RELATIVE_PATH ZELK_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ZELK_PC_TO_PREFIX "${ZELK_PC_TO_PREFIX}")
  configure_file(${ARG_PKGCONFIG} ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc_name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${target})
endfunction()
