# Our stand-ins for platform libraries this machine lacks (the Hailo runtime, the maker's imaging
# libraries) install apart from the real names, in a private directory that the installed
# programs and libraries reach through their rpath, and each carries a marker text, so that no
# lookup of the real library ever takes one for it.
set(ZELK_STANDIN_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zelk/standins)
set(ZELK_STANDIN_MARKER "zelk-stand-in-library")
# The install rpath of a program in bin/ and of a library in lib/ that may link a stand-in.
set(ZELK_PROGRAM_INSTALL_RPATH "$ORIGIN/../${ZELK_STANDIN_LIBDIR}")
file(RELATIVE_PATH _zelk_lib_to_standins /p/${CMAKE_INSTALL_LIBDIR} /p/${ZELK_STANDIN_LIBDIR})
set(ZELK_LIBRARY_INSTALL_RPATH "$ORIGIN;$ORIGIN/${_zelk_lib_to_standins}")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zelk-stand-in-marker.c CONTENT [[
/* Read by the lookup of the real library, which passes over any file that carries it. */
__attribute__((used, section(".zelk_stand_in"))) static const char zelk_stand_in_marker[] =
    "@ZELK_STANDIN_MARKER@: not the real library";
]] @ONLY)

# zelk_standin(TARGET): marks a stand-in library and gives it the rpath of the private directory
# (itself, then the libraries' directory for the family's libraries it links).
function(zelk_standin target)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/zelk-stand-in-marker.c)
  file(RELATIVE_PATH to_libdir /p/${ZELK_STANDIN_LIBDIR} /p/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" to_libdir "${to_libdir}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${to_libdir}")
endfunction()

# A find_library validator: refuses files in a stand-in directory and files that carry the marker.
function(zelk_refuse_standin result path)
  file(REAL_PATH "${path}" real)
  if(real MATCHES "/zelk/standins/")
    set(why "in a stand-in directory")
  else()
    file(STRINGS "${real}" marker LIMIT_COUNT 1 REGEX "${ZELK_STANDIN_MARKER}")
    if(marker)
      set(why "marked as a stand-in")
    endif()
  endif()
  if(why)
    message(STATUS "Passing over ${path}: ${why}, not the real library")
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# zelk_find_real_library(VAR NAMES name...): find_library that never accepts a stand-in.
macro(zelk_find_real_library var)
  find_library(${var} ${ARGN} VALIDATOR zelk_refuse_standin)
endmacro()
