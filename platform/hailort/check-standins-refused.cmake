# Installs the tree into a scratch prefix, then configures the libraries' parts of the tree
# against it: the lookups of the real Hailo runtime and imaging libraries must pass over the
# installed stand-ins, whether they are searched in their private directory or were copied
# under the real names into a plain lib/ (the marker they carry), and no file outside the
# private directory may carry the marker.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}/installed
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
set(standins ${PREFIX}/installed/${STANDIN_LIBDIR})
if(NOT EXISTS ${standins}/libhailort.so)
  message(FATAL_ERROR "the Hailo stand-in is not installed in ${standins}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${PREFIX}/installed/*)
foreach(file IN LISTS installed)
  if(IS_SYMLINK ${file} OR file MATCHES "^${standins}/")
    continue()
  endif()
  file(STRINGS ${file} marker LIMIT_COUNT 1 REGEX "${MARKER}")
  if(marker)
    message(FATAL_ERROR "a stand-in is installed outside ${standins}: ${file}")
  endif()
endforeach()

# The stand-ins copied under the real names into a lib/ of their own.
file(GLOB libraries ${standins}/*.so)
file(MAKE_DIRECTORY ${PREFIX}/copied/lib)
foreach(library IN LISTS libraries)
  get_filename_component(name ${library} NAME)
  file(COPY_FILE ${library} ${PREFIX}/copied/lib/${name})
endforeach()

include(${SOURCE_DIR}/cmake/scratch-configure.cmake)
function(configure_against name)
  zelk_scratch_configure(${PREFIX}/configure-${name} rc out
    "-DZELK_ONLY=platform/hailort\;lib/zelklib\;platform/zelk-imaging" ${ARGN})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure against ${name} failed:\n${out}")
  endif()
  if(out MATCHES "Linking the installed (Hailo runtime|imaging libraries)[^\n]*")
    message(FATAL_ERROR "configure against ${name} took a stand-in for the real library: ${CMAKE_MATCH_0}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

configure_against(prefix -DCMAKE_PREFIX_PATH=${PREFIX}/installed)
configure_against(stand-in-directory -DCMAKE_LIBRARY_PATH=${standins})
if(NOT output MATCHES "Passing over ${standins}/libhailort.so: in a stand-in directory")
  message(FATAL_ERROR "the lookup did not refuse the stand-in directory:\n${output}")
endif()
configure_against(copies -DCMAKE_PREFIX_PATH=${PREFIX}/copied)
foreach(library IN LISTS libraries)
  get_filename_component(name ${library} NAME)
  if(NOT output MATCHES "Passing over ${PREFIX}/copied/lib/${name}: marked as a stand-in")
    message(FATAL_ERROR "the lookup did not refuse the copied ${name}:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
