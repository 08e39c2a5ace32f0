# zelk_add_gtest(NAME SOURCES src... [LIBS lib...])
# One GoogleTest program; each test case becomes a CTest test.
function(zelk_add_gtest name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# What a test must put in LD_PRELOAD before a library of ours: the sanitizer runtime has to be
# the first object loaded into a sanitized program.
set(ZELK_PRELOAD_PREFIX "")
if(ZELK_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE ZELK_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZELK_PRELOAD_PREFIX "${ZELK_LIBASAN}:")
endif()
