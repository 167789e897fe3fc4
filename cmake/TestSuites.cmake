# Run by ctest before it runs anything (see zez_add_test_suites in Testing.cmake): lists the
# GoogleTest cases of one program and writes one CTest test for each of its test suites, which
# runs the suite's cases one after another in a single process.
#   -DPROGRAM=... -DWORKING_DIR=... -DLABEL=... -DTIMEOUT=<s a case> -DOUT=<file to write>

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
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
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
