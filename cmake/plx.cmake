# Build helpers shared by every module folder.

if(PLX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PLX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PLX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLX_SANITIZE must be empty, address or thread")
endif()

if(PLX_FUZZ)
  # Everything a fuzz target links is instrumented for coverage and memory errors.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O2 reports overlapping copies inside std::string appends that cannot overlap
  # (a known false positive of its -Wrestrict); it would only hide real warnings.
  # Its -Wmaybe-uninitialized fires inside the standard library (std::regex, std::optional)
  # at -O1 with sanitizers; clang's own uninitialised-use warnings stay on.
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Members marked PLX_GUARDED_BY and functions marked PLX_REQUIRES are checked here.
  add_compile_options(-Wthread-safety)
endif()
# CI builds treat every warning as an error.
option(PLX_WERROR "Treat warnings as errors" OFF)
if(PLX_WERROR)
  add_compile_options(-Werror)
endif()
# lld links the many test programs several times faster than the default linker.
find_program(PLX_LLD NAMES ld.lld)
if(PLX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Adds every direct subfolder of DIR that holds a CMakeLists.txt.
function(plx_add_subdirs dir)
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# plx_library(NAME SOURCES a.cc ... [HEADERS x.h ...] DEPS other_targets...) -> static
# library plx_NAME, headers included as "folder/file.h" from src/. A header belongs to the
# library that lists its .cc; a header without one, in a folder of several libraries, is
# listed under HEADERS of its library. scripts/check-layering.py (run by the build) holds
# every library to including only its own headers and those of the libraries in its DEPS.
function(plx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  add_library(plx_${name} STATIC ${A_SOURCES} ${A_HEADERS})
  target_include_directories(plx_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(plx_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# Test programs share one precompiled header: the test frameworks and the standard headers
# most tests include. Parsing them took a good part of every test's compile time, in each
# sanitizer tree. Only third-party and standard headers belong here, never our own: a test
# must still compile on its own includes when precompiled headers are off.
option(PLX_PCH "Precompile the test frameworks' headers for all test programs" ON)
# Extra compile options for the test programs and their shared header only, never for the
# code under test: a sanitizer tree can build its tests at -O0, which halves the compile
# time of the template-heavy test sources while the libraries keep their optimisation.
set(PLX_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for test programs")
set(PLX_TEST_PCH_HEADERS
    <gmock/gmock.h> <gtest/gtest.h> <atomic> <chrono> <cstdint> <filesystem> <fstream>
    <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)

# Makes TARGET compile with the shared test header, built once by the plx_test_pch target.
function(plx_use_test_pch target)
  if(NOT PLX_PCH)
    return()
  endif()
  if(NOT TARGET plx_test_pch)
    # The header is built by a library of one empty source with the tests' own settings, so
    # that every test program can reuse it.
    set(empty ${CMAKE_BINARY_DIR}/plx_test_pch.cc)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// Holds the precompiled test header; nothing else.\n")
    endif()
    add_library(plx_test_pch STATIC ${empty})
    target_link_libraries(plx_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(plx_test_pch PRIVATE ${PLX_TEST_PCH_HEADERS})
    target_compile_options(plx_test_pch PRIVATE ${PLX_TEST_COMPILE_OPTIONS})
    plx_pch_ccache(plx_test_pch)
  endif()
  target_precompile_headers(${target} REUSE_FROM plx_test_pch)
  plx_pch_ccache(${target})
endfunction()

# ccache refuses precompiled headers unless told that their time stamps and the macros
# defined in them may be ignored; without that every test would compile uncached.
function(plx_pch_ccache target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang stamps the header with its build time, which would defeat the cache.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# plx_test(NAME SOURCES ... DEPS ... [LABELS concurrency ...]) -> NAME_test run by ctest.
# Tests labelled "concurrency" (instead of the default "unit") also run under
# ThreadSanitizer in CI; give one label only.
function(plx_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                             Threads::Threads)
  target_compile_options(${name}_test PRIVATE ${PLX_TEST_COMPILE_OPTIONS})
  plx_use_test_pch(${name}_test)
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  foreach(label ${labels})
    set_property(GLOBAL APPEND PROPERTY PLX_TEST_TARGETS_${label} ${name}_test)
  endforeach()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS "${labels}" ENVIRONMENT "PLX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                       DISCOVERY_TIMEOUT 60)
endfunction()

# plx_bench(NAME SOURCES ... DEPS ...) -> NAME_bench (Google Benchmark), not run by ctest.
function(plx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${A_SOURCES})
  target_include_directories(${name}_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name}_bench PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# plx_fuzz(NAME SOURCES ... DEPS ...) -> NAME_fuzz (libFuzzer + ASan + UBSan).
function(plx_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${A_SOURCES})
  target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY PLX_FUZZ_TARGETS ${name}_fuzz)
endfunction()

# Writes tests-<label>.txt into the build tree: the test targets of each label, so that a
# sanitizer build can compile just the tests it runs.
function(plx_write_test_target_lists)
  foreach(label unit concurrency)
    get_property(targets GLOBAL PROPERTY PLX_TEST_TARGETS_${label})
    list(JOIN targets " " text)
    file(WRITE ${CMAKE_BINARY_DIR}/tests-${label}.txt "${text}\n")
  endforeach()
  get_property(fuzz GLOBAL PROPERTY PLX_FUZZ_TARGETS)
  list(JOIN fuzz " " text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${text}\n")
endfunction()
