# cam_add_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [LABELS unit|e2e ...] [ENV VAR=VALUE ...]
#              [RUN_SERIAL] [TIMEOUT s] [SERIAL_CASES filter] [PROCESSORS n])
# RUN_SERIAL: the cases run alone, for peers that must answer within a protocol's short
# time-outs.
# SERIAL_CASES: a gtest filter of the binary's cases that run alone, for load tests
# heavy enough to upset the timing of whatever runs beside them.
# PROCESSORS: how many of ctest's jobs each case counts as, for cases that run
# a whole camera (a dozen programs): ctest -j6 then runs three of them at once,
# not six, and each starts as fast as it does beside one other on two cores.
# Builds one GoogleTest binary and registers its cases with CTest (when
# CAM_REGISTER_TESTS is on, as it is for every component CAM_ONLY keeps). Every
# test runs with the stub programs first on PATH and knows the source and
# build trees.
function(cam_add_test)
  cmake_parse_arguments(T "RUN_SERIAL" "NAME;TIMEOUT;SERIAL_CASES;PROCESSORS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} camtest GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    CAM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CAM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CAM_BIN_DIR="${CMAKE_BINARY_DIR}/bin" CAM_STUBS_DIR="${CAM_TEST_STUBS_DIR}")
  # A test's own code mostly calls and compares; under the sanitizers it
  # compiles in half the time unoptimised, and the code it tests keeps the
  # build's optimisation.
  if(CAM_SANITIZE)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  # A component left out by CAM_ONLY keeps its test's target, for what
  # refers to it, but the test is neither built nor run.
  if(NOT CAM_REGISTER_TESTS)
    return()
  endif()
  set(test_env "PATH=${CAM_TEST_STUBS_DIR}:${CMAKE_BINARY_DIR}/bin:$ENV{PATH}"
               "CAM_NVRAM_DEFAULT=${CAM_NVRAM_DEFAULT_FILE}")
  # Under the sanitizers, memory that third-party libraries keep for the
  # life of the process is not a leak of ours, however ctest is started.
  if(CAM_SANITIZE)
    list(APPEND test_env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  endif()
  list(APPEND test_env ${T_ENV})
  # gtest_discover_tests cannot pass a list-valued ENVIRONMENT through its
  # generated script; env(1) as the launcher sets every variable instead,
  # for discovery and for every run.
  set(run_case ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/support/gtest-case)
  if(CAM_MEMCHECK)
    # valgrind runs a program twenty to fifty times slower.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 20")
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR
                          "env;${test_env};${run_case};${CAM_TEST_LAUNCHER}")
  else()
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "env;${test_env};${run_case}")
  endif()
  # A skip counts as one only for the two reasons the suite allows, which
  # carry the mark of tests/support/include/cam_test/skip.h: every case runs
  # through tests/support/gtest-case, which fails any other skip (gtest's own
  # when a SetUpTestSuite fails, a peer that did not start).
  set(skips SKIP_REGULAR_EXPRESSION "cam-test skip: ")
  if(T_SERIAL_CASES)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_SERIAL_CASES}"
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} RUN_SERIAL ${T_RUN_SERIAL} ${skips})
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_SERIAL_CASES}"
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} RUN_SERIAL TRUE ${skips})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} RUN_SERIAL ${T_RUN_SERIAL} ${skips})
  endif()
endfunction()
