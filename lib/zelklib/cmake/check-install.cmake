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
# Every pkg-config directory of the prefix: the stand-ins keep theirs in their private directory.
file(GLOB_RECURSE all_pc_files ${PREFIX}/*.pc)
set(pc_dirs ${pc_dir})
foreach(file IN LISTS all_pc_files)
  get_filename_component(dir ${file} DIRECTORY)
  list(APPEND pc_dirs ${dir})
endforeach()
list(REMOVE_DUPLICATES pc_dirs)
string(REPLACE ";" ":" pc_path "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} ${pc_path})
execute_process(COMMAND pkg-config --cflags --libs ${PACKAGE} OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -Wall -Wextra -Werror ${SOURCE} -o ${PREFIX}/installed-use ${flags}
                COMMAND_ERROR_IS_FATAL ANY)
# The program finds the libraries it links directly where pkg-config said; those find theirs.
set(lib_dirs ${flags})
list(FILTER lib_dirs INCLUDE REGEX "^-L")
list(TRANSFORM lib_dirs REPLACE "^-L" "")
string(REPLACE ";" ":" lib_path "${lib_dirs}")
set(ENV{LD_LIBRARY_PATH} ${lib_path})
execute_process(COMMAND ${PREFIX}/installed-use OUTPUT_VARIABLE out COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "installed program printed: ${out}")
