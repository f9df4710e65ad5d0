# qxr_add_test(NAME SOURCES... LIBS ...): one gtest binary, every case listed in ctest.
function(qxr_add_test name)
  if(NOT QXR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qxrtesting GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QXR_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# qxr_add_benchmark(NAME SOURCES... LIBS ...): one Google Benchmark program.
function(qxr_add_benchmark name)
  if(NOT QXR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qxrtesting benchmark::benchmark)
endfunction()
