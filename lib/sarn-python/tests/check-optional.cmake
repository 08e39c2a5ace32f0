# Configures the tree (without tests and benchmarks) with a Python that is not 3.12: by default
# the rest configures and one line says the module is left out and why; ZELK_PYTHON=ON stops.
if(EXISTS ${PYTHON})
  execute_process(COMMAND ${PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(version STREQUAL "3.12")
    set(PYTHON /nonexistent/python3)
  endif()
endif()

function(configure_with mode out_rc out_text)
  set(dir ${BUILD_DIR}/${mode})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
            -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF
            -DZELK_PYTHON=${mode} -DPython3_EXECUTABLE=${PYTHON}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

configure_with(AUTO rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure with Python ${PYTHON} and ZELK_PYTHON=AUTO failed:\n${text}")
endif()
string(REGEX MATCHALL "[^\n]*sarn Python module[^\n]*" lines "${text}")
list(LENGTH lines count)
if(NOT count EQUAL 1 OR NOT lines MATCHES "^-- sarn Python module: left out, .*(is not 3\\.12|no Python 3\\.12)")
  message(FATAL_ERROR "configure did not say in one line that the module is left out:\n${text}")
endif()
if(text MATCHES "Could NOT find Python3")
  message(FATAL_ERROR "configure with ZELK_PYTHON=AUTO reported the missing Python as a failure:\n${text}")
endif()
if(NOT EXISTS ${BUILD_DIR}/AUTO/build.ninja AND NOT EXISTS ${BUILD_DIR}/AUTO/Makefile)
  message(FATAL_ERROR "configure with ZELK_PYTHON=AUTO wrote no build files:\n${text}")
endif()

configure_with(ON rc text)
if(rc EQUAL 0 OR NOT text MATCHES "ZELK_PYTHON=ON: the sarn module needs Python 3\\.12")
  message(FATAL_ERROR "configure with Python ${PYTHON} and ZELK_PYTHON=ON gave ${rc}:\n${text}")
endif()
message(STATUS "${lines}")
file(REMOVE_RECURSE ${BUILD_DIR})
