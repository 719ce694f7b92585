# Helpers shared by every package's CMakeLists.txt.

# Adds every direct subdirectory of DIR that has a CMakeLists.txt, in name order.
function(qv_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${dir}/${child}" AND EXISTS "${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()

# qv_package(NAME SOURCES a.cpp ... [DEPS target ...] [PRIVATE_DEPS target ...])
# One static library per package, target "qv_NAME", alias "quorvanta::NAME".
function(qv_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  add_library(quorvanta::${name} ALIAS qv_${name})
  target_include_directories(qv_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qv_test(NAME SOURCES a_test.cpp ... [DEPS target ...] [LABELS extra ...] [ENVIRONMENT K=V ...]
#         [TIMEOUT seconds] [SERIAL])
# A GoogleTest executable "NAME_test"; every test in it carries the label NAME (and LABELS).
function(qv_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE qv_${name} ${ARG_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set(props LABELS "${name};${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    # Test properties cannot carry a list through test discovery, so the environment is set by
    # running every test (and the discovery) through env(1).
    set_target_properties(${name}_test PROPERTIES
      CROSSCOMPILING_EMULATOR "/usr/bin/env;${ARG_ENVIRONMENT}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# qv_bench(NAME SOURCES a_bench.cpp ... [DEPS target ...]): a Google Benchmark executable
# "NAME_bench". Benchmarks are built with everything else but never run by the tests.
function(qv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark
                        benchmark::benchmark_main)
endfunction()
