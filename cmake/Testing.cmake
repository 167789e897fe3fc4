include(GoogleTest)

# zez_add_test(<name> SOURCES ... [LIBS ...] [LABEL unit|concurrency|integration|slow] [TIMEOUT s])
# One executable per area, every test with one label (discovered tests cannot carry a list).
# The label "concurrency" marks tests that the thread-sanitizer build runs again; every label
# runs in the main suite. The cases of unit and concurrency programs run a test suite to a
# process (see zez_add_test_suites); every integration or slow case has a process of its own.
function(zez_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zez_test_support GTest::gtest GTest::gmock GTest::gtest_main zez_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(label ${T_LABEL})
  if(NOT label)
    set(label unit)
  endif()
  if(label STREQUAL "unit" OR label STREQUAL "concurrency")
    zez_add_test_suites(${name} ${label} ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEZ_TEST_TARGETS ${name})
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY ZEZ_CONCURRENCY_TARGETS ${name})
  elseif(label STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY ZEZ_UNIT_TARGETS ${name})
  endif()
endfunction()

# zez_add_test_suites(<program> <label> <seconds a case>): one CTest test for each GoogleTest
# suite of the program, listed when ctest starts and again only after the program changes.
# A sanitizer build's test program spends most of a short case starting and ending (loading
# and relocating its libraries, and the leak check's scan of their data, take about a second
# of processor time), so unit cases that each ran alone spent more time starting than testing.
function(zez_add_test_suites name label timeout)
  set(program "$<TARGET_FILE:${name}>")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(tests "${dir}/${name}_suites.cmake")
  set(script "${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake")
  file(GENERATE OUTPUT "${dir}/${name}_suites_include.cmake" CONTENT
"if(NOT EXISTS [==[${program}]==])
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS [==[${tests}]==] OR [==[${program}]==] IS_NEWER_THAN [==[${tests}]==] OR
   \${CMAKE_CURRENT_LIST_FILE} IS_NEWER_THAN [==[${tests}]==] OR [==[${script}]==] IS_NEWER_THAN [==[${tests}]==])
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] \"-DPROGRAM=${program}\" \"-DWORKING_DIR=${dir}\"
    -DLABEL=${label} -DTIMEOUT=${timeout} \"-DOUT=${tests}\" -P [==[${script}]==]
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    add_test([==[${name}_NOT_LISTED]==] [==[${name}_NOT_LISTED]==])
    return()
  endif()
endif()
include([==[${tests}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${dir}/${name}_suites_include.cmake")
endfunction()

# zez_add_fuzzer(<name> SOURCES ... LIBS ...)
function(zez_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} zez_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ZEZ_FUZZ_TARGETS ${name})
endfunction()

# zez_test_paths(<test> <MACRO> <path> [<MACRO> <path>...]): each MACRO a string literal that
# names <path> (a generator expression such as $<TARGET_FILE:tool> will do) from the test
# program's own folder; testing_support::besideThisProgram makes it whole again at run time.
# An absolute path would make every checkout compile its own copy of the test.
function(zez_test_paths test)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs macro path)
    target_compile_definitions(${test} PRIVATE
      ${macro}="$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${test}>>")
  endwhile()
endfunction()
