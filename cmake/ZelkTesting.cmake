# zelk_add_gtest(NAME SOURCES src... [LIBS lib...] [SERIAL gtest-filter])
# One GoogleTest program, with the shared helpers of testing/helpers; each test case becomes a
# CTest test. The cases SERIAL names (a gtest filter such as "Burn.*", or "*") measure
# wall-clock times of real child processes and run alone, so that the rest of a parallel suite
# cannot slow them past their bounds.
function(zelk_add_gtest name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SERIAL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test-helpers GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  if(ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_SERIAL}" PROPERTIES RUN_SERIAL TRUE)
    if(NOT ARG_SERIAL STREQUAL "*")
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "-${ARG_SERIAL}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# What a test must put in LD_PRELOAD before a library of ours: the sanitizer runtime has to be
# the first object loaded into a sanitized program.
set(ZELK_PRELOAD_PREFIX "")
if(ZELK_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE ZELK_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZELK_PRELOAD_PREFIX "${ZELK_LIBASAN}:")
endif()

# zelk_check_test_labels(): one test that fails while any test of the tree, the discovered
# GoogleTest cases among them, carries none of the parts' labels (ZELK_TEST_LABELS), so that
# `ctest -L <part>` runs every test of that part.
function(zelk_check_test_labels)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  get_property(labels GLOBAL PROPERTY ZELK_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  string(REPLACE ";" "," labels "${labels}")
  add_test(NAME every-test-has-a-part-label
    COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DLABELS=${labels} -DSELF=every-test-has-a-part-label
            -P ${PROJECT_SOURCE_DIR}/cmake/check-test-labels.cmake)
  set_tests_properties(every-test-has-a-part-label PROPERTIES LABELS tree)
endfunction()
