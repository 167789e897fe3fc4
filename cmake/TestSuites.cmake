# Run as each test program links (see zez_add_test in Testing.cmake): lists its GoogleTest cases
# and writes the CTest tests for them, one a test suite (SPLIT=suite: the suite's cases one
# after another in a single process) or one a case (SPLIT=case: each case a process of its own,
# named as gtest_discover_tests names it).
#   -DPROGRAM=... -DWORKING_DIR=... -DLABEL=... -DTIMEOUT=<s a case> -DOUT=<file to write>
#   -DSPLIT=suite|case [-DTIMED=<case>;...] [-DGTEST_SCRIPT=<CMake's GoogleTestAddTests.cmake>]
# TIMED names cases that hold the system to a figure of wall time; they take the label "timing"
# beside LABEL (ctest adds to a test's labels), so that the test command can run them when
# nothing of its own loads the processors.

# Listing runs no test, so the leak check at the program's exit has nothing to find; in a
# sanitizer build it is a fifth of what the listing costs.
if("$ENV{ASAN_OPTIONS}" STREQUAL "")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
else()
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
endif()

if(SPLIT STREQUAL "case")
  # CMake's own discovery lists the program and names its cases (parameters and all) as
  # gtest_discover_tests does; it reads its arguments from these variables when a script
  # includes it.
  set(TEST_EXECUTABLE "${PROGRAM}")
  set(TEST_EXECUTOR "")
  set(TEST_WORKING_DIR "${WORKING_DIR}")
  set(TEST_PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT})
  set(TEST_LIST discovered_tests)
  set(CTEST_FILE "${OUT}")
  set(TEST_DISCOVERY_TIMEOUT 60)
  include("${GTEST_SCRIPT}")
  file(READ "${OUT}" tests)
  set(content "")
  foreach(case IN LISTS TIMED)
    string(FIND "${tests}" "add_test([=[${case}]=] " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${PROGRAM} has no case ${case} to run as a timed test")
    endif()
    string(APPEND content "set_tests_properties([==[${case}]==] PROPERTIES LABELS timing)\n")
  endforeach()
  file(APPEND "${OUT}" "${content}")
  return()
endif()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

# "Suite." on a line of its own, then its cases indented; a parameter or type follows "  # ".
string(REPLACE ";" "\\;" lines "${listing}")
string(REPLACE "\n" ";" lines "${lines}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    # gtest runs no disabled case unless asked to, and a disabled suite not at all.
    if(NOT suite MATCHES "^(.*/)?DISABLED_")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    else()
      set(suite)
    endif()
  elseif(suite AND line MATCHES "^  ([^ ]+)$" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

if(TIMED)
  message(FATAL_ERROR "${PROGRAM}: a timed case needs a process of its own, not a suite's")
endif()
set(content "")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  # Each case keeps the time limit it would have alone.
  math(EXPR limit "${TIMEOUT} * ${cases_${suite}}")
  string(APPEND content
    "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " LABELS ${LABEL} TIMEOUT ${limit})\n")
endforeach()
file(WRITE "${OUT}" "${content}")
