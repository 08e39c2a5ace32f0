# Installs the libraries' components into a scratch prefix, then builds and runs a C
# program with the flags of the installed pkg-config file of PACKAGE.
file(REMOVE_RECURSE ${PREFIX})
string(REPLACE "," ";" COMPONENTS "${COMPONENTS}")
foreach(component IN LISTS COMPONENTS)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component ${component}
                  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endforeach()
file(GLOB_RECURSE pc_files ${PREFIX}/*/${PACKAGE}.pc)
if(NOT pc_files)
  message(FATAL_ERROR "${PACKAGE}.pc was not installed")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs ${PACKAGE} OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -Wall -Wextra -Werror ${SOURCE} -o ${PREFIX}/installed-use ${flags}
                COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${lib_dir})
execute_process(COMMAND ${PREFIX}/installed-use OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "installed program printed: ${out}")
