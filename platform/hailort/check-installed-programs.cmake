# Installs zelk-burn, vorn-dut and the Hailo stand-in into a scratch prefix, then checks that the
# installed programs find every library they need there, the stand-in in its private directory
# (STANDIN_LIBDIR) and nowhere else, and that zelk-burn starts.
file(REMOVE_RECURSE ${PREFIX})
foreach(component zelk-burn vorn-dut hailort-standin)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component ${component}
                  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endforeach()
foreach(program zelk-burn vorn-dut)
  execute_process(COMMAND env -u LD_LIBRARY_PATH ldd ${PREFIX}/bin/${program} OUTPUT_VARIABLE libs
                  COMMAND_ERROR_IS_FATAL ANY)
  if(libs MATCHES "not found")
    message(FATAL_ERROR "installed ${program} misses libraries:\n${libs}")
  endif()
  if(NOT libs MATCHES "libhailort.so => ${PREFIX}/(bin/\\.\\./)?${STANDIN_LIBDIR}/libhailort.so ")
    message(FATAL_ERROR "installed ${program} does not use the stand-in in ${STANDIN_LIBDIR}:\n${libs}")
  endif()
endforeach()
execute_process(COMMAND env -u LD_LIBRARY_PATH ${PREFIX}/bin/zelk-burn --help RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage: zelk-burn")
  message(FATAL_ERROR "installed zelk-burn --help gave ${rc}:\n${out}${err}")
endif()
file(GLOB_RECURSE hailort ${PREFIX}/*libhailort*)
if(NOT hailort STREQUAL "${PREFIX}/${STANDIN_LIBDIR}/libhailort.so")
  message(FATAL_ERROR "the Hailo stand-in is installed outside ${STANDIN_LIBDIR}: ${hailort}")
endif()
