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
  qv_precompile_headers(qv_${name})
endfunction()

# Precompiled headers (QV_PCH): the standard library, fmt, nlohmann-json and the base package's
# headers that nearly every file includes, and GoogleTest for the tests. Each target compiles
# its own, with its own flags, and only when it has two files or more to use it. clang-tidy
# (scripts/tidy) and builds without QV_PCH still see each file with only what it includes, so a
# missing include shows there.
set(QV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
  <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  [["base/error.h"]] [["base/result.h"]] [["base/format.h"]] [["base/json.h"]])
set(QV_PCH_TEST_HEADERS <gtest/gtest.h>)

# qv_precompile_headers(TARGET [TEST]): the precompiled headers for TARGET (with GoogleTest when
# TEST is given).
function(qv_precompile_headers target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QV_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set(headers ${QV_PCH_HEADERS})
  if(ARG_TEST)
    list(APPEND headers ${QV_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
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
  qv_precompile_headers(${name}_test TEST)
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

# qv_bench(NAME SOURCES a_bench.cpp ... [DEPS target ...]): a Google Benchmark program
# "NAME_bench". With QV_BENCH (scripts/bench) the benchmark programs are built with everything
# else; without it they are only compiled, quickly (QV_BENCH_COMPILE_ONLY: objects at -O0 -g0,
# never linked), so that a change that breaks one shows in every build. The tests never run them.
function(qv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  qv_bench_program(${name}_bench SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qv_bench_program(TARGET SOURCES a.cpp ... [DEPS target ...]): a measuring program of bench/
# that is not a Google Benchmark one, built like the benchmarks.
function(qv_bench_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(QV_BENCH)
    add_executable(${target} ${ARG_SOURCES})
  elseif(QV_BENCH_COMPILE_ONLY)
    # The tests' helpers (src/.../testing/) that a benchmark shares are compiled with the tests.
    set(own)
    foreach(source IN LISTS ARG_SOURCES)
      string(FIND "${source}" "${CMAKE_SOURCE_DIR}/src/" at)
      if(NOT at EQUAL 0)
        list(APPEND own "${source}")
      endif()
    endforeach()
    add_library(${target} OBJECT ${own})
    target_compile_options(${target} PRIVATE -O0 -g0)
  else()
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()
