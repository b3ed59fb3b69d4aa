# Build helpers shared by every folder.

set(RAVIRI_WARNINGS -Wall -Wextra -Wdouble-promotion)
if(RAVIRI_WERROR)
  list(APPEND RAVIRI_WARNINGS -Werror)
endif()
# The sanitizer build (make test-asan): everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding of either fails the run. At -O1, as the
# sanitizers are meant to run: the instrumented tests compile in less than half the
# time they take at -O2, and the reports keep whole stacks.
if(RAVIRI_SANITIZE)
  add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation misleads these flow warnings into false reports, in correct code
  # and in the standard library; the plain build checks them.
  list(APPEND RAVIRI_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-truncation)
endif()

# Allocation gives null instead of throwing, so the compiler must not assume that
# the result of `new` is never null.
set(RAVIRI_CODEGEN -fcheck-new)

# Generated sources (message tables and the like) go here; the target check
# compiles against the same folder.
set(RAVIRI_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RAVIRI_GENERATED_DIR})

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt,
# in name order, skipping build output.
function(raviri_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child MATCHES "^(build.*|sim-data.*|\\..*)$")
      continue()
    endif()
    # Fuzz targets build with sanitizer flags of their own, the same in either build, so
    # the sanitizer build leaves them to the plain one.
    if(RAVIRI_SANITIZE AND child STREQUAL "fuzz")
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every generated header is made before anything compiles, so a source may include
# any of them without naming its generator. Generators register with
# raviri_generated_target(target).
add_custom_target(raviri_generated)
function(raviri_generated_target target)
  add_dependencies(raviri_generated ${target})
endfunction()

# Applies the project's compile settings to a target.
function(raviri_target_settings target)
  target_compile_options(${target} PRIVATE ${RAVIRI_WARNINGS} ${RAVIRI_CODEGEN})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${RAVIRI_GENERATED_DIR})
  add_dependencies(${target} raviri_generated)
endfunction()

# raviri_library(name SOURCES a.cpp b.cpp DEPS other_lib ...)
# A static library of the project. Firmware libraries (outside */host/, sim/, tests/,
# bench/) are also compiled for the Cortex-M4F by the target check.
function(raviri_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  raviri_target_settings(${name})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# raviri_test(name SOURCES a_test.cpp ... DEPS lib ... [COST seconds])
# A GoogleTest executable registered with CTest test by test. COST: about the seconds
# its longest tests take; ctest starts the costliest tests first, also on a fresh clone
# without the times of earlier runs, so that no long test is left to start last.
function(raviri_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  raviri_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(properties TIMEOUT 300)
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# raviri_vehicle_test(name SOURCES a_test.cpp ... DEPS lib ... [COST seconds])
# A test that boots the vehicle on the host board (the rig in tests/vehicle/support), each
# test in a fresh process, with the host board's defaults in its embedded defaults block as
# raviri-sim has them.
function(raviri_vehicle_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS" ${ARGN})
  set(cost)
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  raviri_test(${name} SOURCES ${ARG_SOURCES} ${cost}
              DEPS raviri_vehicle sim_board sim_endpoints sim_sdcard sim_ublox board_spine platform_mavlink ${ARG_DEPS})
  raviri_embed_param_defaults(${name} ${CMAKE_SOURCE_DIR}/sim/raviri_sim/defaults.parm)
endfunction()

# raviri_bench(name SOURCES a.cpp ... DEPS lib ...)
# A benchmark executable; built with everything, run by `make bench`.
function(raviri_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  raviri_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  if(TARGET benchmark::benchmark)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
  endif()
  set_property(GLOBAL APPEND PROPERTY RAVIRI_BENCHES ${name})
endfunction()

include(GoogleTest)

# raviri_libfuzzer_compiler(out_var): the clang++ that builds libFuzzer targets with
# AddressSanitizer here, or empty when there is none (the compiler alone is not enough:
# the libFuzzer runtime comes in its own package).
function(raviri_libfuzzer_compiler out_var)
  find_program(RAVIRI_FUZZ_CLANGXX NAMES clang++-14 clang++)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT RAVIRI_FUZZ_CLANGXX)
    return()
  endif()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
  # It only shows that the runtime links: run, it exits at once instead of fuzzing nothing.
  file(WRITE ${probe} "#include <cstdint>\n#include <cstddef>\n#include <cstdlib>\n"
       "extern \"C\" int LLVMFuzzerInitialize(int *, char ***) { exit(0); }\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(COMMAND ${RAVIRI_FUZZ_CLANGXX} -fsanitize=fuzzer,address ${probe} -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
                  RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(${out_var} ${RAVIRI_FUZZ_CLANGXX} PARENT_SCOPE)
    if(NOT TEST libfuzzer_probe_exits)
      add_test(NAME libfuzzer_probe_exits COMMAND ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe)
      set_tests_properties(libfuzzer_probe_exits PROPERTIES TIMEOUT 30)
    endif()
  endif()
endfunction()

# raviri_embed_param_defaults(target defaults_file)
# Writes the defaults file into the program's embedded defaults block after every link
# (the program links again when the file changes); a file over the block's size fails
# the build.
function(raviri_embed_param_defaults target defaults_file)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/param_defaults/embed_param_defaults.py
            $<TARGET_FILE:${target}> ${defaults_file}
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${defaults_file})
endfunction()
