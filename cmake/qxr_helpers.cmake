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

# qxr_add_e2e_test(NAME SOURCES... LIBS... DEPENDS... DEFINES...): an
# end-to-end test program, built after the programs and files it runs
# (DEPENDS), with the compile definitions that tell it where they are.
function(qxr_add_e2e_test name)
  if(NOT QXR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS;DEFINES" ${ARGN})
  qxr_add_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
endfunction()
