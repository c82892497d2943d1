# tavix_discover_test_suites(<target> TIMEOUT <s> CASE_TIMEOUT <s>
#                            [PROCESS_PER_CASE <suite>|<suite>.<case> ...]
#                            [PROPERTIES <name> <value> ...])
#
# Registers the GoogleTest cases of <target> with CTest, one test per test
# suite: `<package>:<suite>` (test_<package> being the target) runs
# `<target> --gtest_filter=<suite>.*` in one process. Starting a sanitized test program costs seconds (shadow memory, the
# relocation of a hundred and more shared libraries), far more than most
# cases take, so a process per case spent most of a run starting processes.
# A failing suite's output names each failing case ("[  FAILED  ]
# <suite>.<case>"), and `ctest -R <suite>` selects it as before.
#
# Suites whose cases need a process of their own (a registry that only
# grows, an application object made once, a library loaded for the first
# time), or take minutes each and are better run side by side, are listed
# in PROCESS_PER_CASE, as are single cases (`<suite>.<case>`): each such case
# stays a test of its own, `<suite>.<case>`, as gtest_discover_tests names
# it, and the rest of its suite shares a process.
#
# TIMEOUT bounds a suite's first case, CASE_TIMEOUT each further one, so a
# suite's limit grows with its cases; a test of one case gets TIMEOUT.
#
# The list is read from the program after each link (POST_BUILD), as
# gtest_discover_tests does; a suite whose every case skipped is reported
# as skipped (tests/support/skip_report.cpp prints the line matched here).
function(tavix_discover_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT;CASE_TIMEOUT" "PROCESS_PER_CASE;PROPERTIES" ${ARGN})
  string(REGEX REPLACE "^test_" "" package "${target}")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  set(include_file "${base}_include.cmake")
  set(tests_file "${base}_tests.cmake")
  string(REPLACE ";" "|" per_case "${ARG_PROCESS_PER_CASE}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_PACKAGE=${package}"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "CTEST_FILE=${tests_file}"
      -D "TIMEOUT=${ARG_TIMEOUT}"
      -D "CASE_TIMEOUT=${ARG_CASE_TIMEOUT}"
      -D "PROCESS_PER_CASE=${per_case}"
      -D "TEST_PROPERTIES=${ARG_PROPERTIES}"
      -P "${TAVIX_TEST_SUITES_SCRIPT}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

set(TAVIX_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TavixTestSuitesWrite.cmake")
