# zelk_scratch_configure(DIR RC_VAR TEXT_VAR [cmake args...]): configures the tree at SOURCE_DIR
# afresh into DIR, without tests and benchmarks, with the generator and compilers GENERATOR, CC
# and CXX of the build that runs the check; gives cmake's status and everything it printed.
function(zelk_scratch_configure dir rc_var text_var)
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
            -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${text_var} "${out}${err}" PARENT_SCOPE)
endfunction()
