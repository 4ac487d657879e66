# corlune_add_e2e_test(<name> <test file>
#                      [TIMEOUT <seconds>] [ENV <VAR=value>...] [NO_PROGRAM])
#
# Registers a `node --test` file that runs inside run-in-netns.sh (its own
# network and mount namespace, Xvfb display and session bus), so e2e tests
# may run in parallel and all use ports 443, 80 and 3000.
# The test gets CORLUNE_BIN (the program as it ships), CORLUNE_BUILD_SETTINGS,
# CORLUNE_GEN_DIR and CORLUNE_TEST_KEY_DIR. The test is reported as skipped
# when it cannot run at all (no root: exit 77) and when some of its tests
# were skipped and none failed. Tests that need the program are
# registered only when the `corlune` target exists; NO_PROGRAM registers
# anyway. Include this file from any tests/e2e/<area>/CMakeLists.txt:
#   include(${CMAKE_SOURCE_DIR}/tests/e2e/harness/e2e.cmake)
include_guard(GLOBAL)

find_program(CORLUNE_NODE node REQUIRED)

function(corlune_add_e2e_test name file)
  cmake_parse_arguments(E "NO_PROGRAM" "TIMEOUT" "ENV" ${ARGN})
  if(NOT E_NO_PROGRAM AND NOT TARGET corlune)
    message(STATUS "e2e: ${name} not registered: the corlune program is not built yet")
    return()
  endif()
  if(NOT CORLUNE_NODE_TEST_SKIPPED)
    # An empty skip expression would match every output.
    message(FATAL_ERROR "e2e: CORLUNE_NODE_TEST_SKIPPED is not set (tests/CMakeLists.txt sets it)")
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  # This file is included once (include_guard), so its folder is taken from
  # the function's own definition, not from a variable of the first includer.
  set(harness_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  get_filename_component(abs "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name}
           COMMAND "${harness_dir}/run-in-netns.sh"
                   "${CORLUNE_NODE}" --test --test-reporter=spec "${abs}")
  # PROCESSORS 2: a test runs the program with its web and network
  # processes, an X server and a bus, which together keep more than one core
  # busy at start; CTest -j then runs fewer of them side by side.
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${E_TIMEOUT}
    PROCESSORS 2
    SKIP_RETURN_CODE 77
    SKIP_REGULAR_EXPRESSION "${CORLUNE_NODE_TEST_SKIPPED}"
    LABELS e2e
    ENVIRONMENT "CORLUNE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORLUNE_BIN=${CMAKE_BINARY_DIR}/bin/corlune;CORLUNE_BUILD_SETTINGS=${CORLUNE_GEN_DIR}/build-settings.json;CORLUNE_GEN_DIR=${CORLUNE_GEN_DIR};CORLUNE_TEST_KEY_DIR=${CORLUNE_TEST_KEY_DIR};CORLUNE_FLOOR_BIN=${CMAKE_BINARY_DIR}/bin/corlune_bench_floor;CORLUNE_E2E_WMCLOSE=${CMAKE_BINARY_DIR}/bin/corlune_e2e_wmclose;${E_ENV}")
endfunction()
