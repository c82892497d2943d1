# Script run after a test program links (tavix_discover_test_suites in
# TavixTestSuites.cmake): lists the program's GoogleTest cases and writes the
# CTest file with one test per suite, or per case for the suites and cases
# (Suite.Case) named in PROCESS_PER_CASE ('|'-separated).
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_PACKAGE=... -D TEST_WORKING_DIR=... -D CTEST_FILE=...
#         -D TIMEOUT=... -D CASE_TIMEOUT=... [-D PROCESS_PER_CASE=a|b]
#         [-D TEST_PROPERTIES=...] -P TavixTestSuitesWrite.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var TEST_EXECUTABLE TEST_PACKAGE TEST_WORKING_DIR CTEST_FILE TIMEOUT CASE_TIMEOUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "TavixTestSuitesWrite: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()

string(REPLACE "|" ";" per_case "${PROCESS_PER_CASE}")

# Suites in the order the program lists them, each with its cases. gtest's
# listing: "Suite." (a comment after it for typed suites), then "  Case"
# lines (a comment after those for value-parameterised cases). Names are
# C identifiers with '/' and digits, so they are safe as list items.
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$" AND NOT suite STREQUAL "")
    list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(properties "")
foreach(p IN LISTS TEST_PROPERTIES)
  string(APPEND properties " [==[${p}]==]")
endforeach()

# One test for a case in a process of its own, named as gtest_discover_tests
# names it.
macro(add_case name)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${properties})\n")
  if(name MATCHES "^DISABLED_|\\.DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endmacro()

set(script "")
set(listed "")
foreach(suite IN LISTS suites)
  if(suite IN_LIST per_case)
    list(APPEND listed "${suite}")
    foreach(case IN LISTS cases_${suite})
      add_case("${suite}.${case}")
    endforeach()
    continue()
  endif()
  # The suite's cases named alone get a process each; the rest share one.
  set(together "")
  set(alone "")
  foreach(case IN LISTS cases_${suite})
    if("${suite}.${case}" IN_LIST per_case)
      list(APPEND listed "${suite}.${case}")
      list(APPEND alone "${suite}.${case}")
      add_case("${suite}.${case}")
    else()
      list(APPEND together "${case}")
    endif()
  endforeach()
  list(LENGTH together n)
  if(n EQUAL 0)
    continue()
  endif()
  set(filter "${suite}.*")
  if(alone)
    list(JOIN alone ":" without)
    string(APPEND filter "-${without}")
  endif()
  math(EXPR limit "${TIMEOUT} + (${n} - 1) * ${CASE_TIMEOUT}")
  # Two programs may hold suites of one name: the package tells them apart.
  set(name "${TEST_PACKAGE}:${suite}")
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${limit} SKIP_REGULAR_EXPRESSION [==[tavix-tests: every test of this run skipped]==]${properties})\n")
  if(suite MATCHES "^DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()

# A name in PROCESS_PER_CASE that the program does not have is stale: say
# so rather than let a renamed suite or case lose its process.
foreach(name IN LISTS per_case)
  if(NOT name IN_LIST listed)
    message(FATAL_ERROR "${TEST_EXECUTABLE} has no test suite or case ${name} (named in PROCESS_PER_CASE)")
  endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
