include(GoogleTest)

# zez_add_test(<name> SOURCES ... [LIBS ...] [LABEL unit|concurrency|integration|slow|lab] [TIMEOUT s]
#               [TIMED <case>...])
# One executable per area, every test with one label. The label "concurrency" marks tests that
# the thread-sanitizer build runs again; every label runs in the main suite. The cases of unit
# and concurrency programs run a test suite to a process; every integration, slow or lab case
# has a process of its own. TIMED names cases that hold the system to a figure of wall time:
# they are labelled "timing" too, and the test command runs them once its own builds are done.
function(zez_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;LABEL" "SOURCES;LIBS;TIMED" ${ARGN})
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
    zez_list_tests(${name} ${label} ${T_TIMEOUT} suite "${T_TIMED}")
  else()
    zez_list_tests(${name} ${label} ${T_TIMEOUT} case "${T_TIMED}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEZ_TEST_TARGETS ${name})
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY ZEZ_CONCURRENCY_TARGETS ${name})
  elseif(label STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY ZEZ_UNIT_TARGETS ${name})
  endif()
endfunction()

# zez_list_tests(<program> <label> <seconds a case> suite|case <timed cases>): the program lists
# its cases as it links, and ctest reads the tests written then. Listed at ctest's start, one
# program after another, a sanitizer build's eighty programs kept the processors waiting for
# a minute or more (each costs about a second to load, relocate and scan its libraries); the
# build runs them beside its other links.
# A sanitizer build's test program spends most of a short case starting and ending, so unit
# cases that each ran alone spent more time starting than testing: their programs run a test
# suite to a process.
function(zez_list_tests name label timeout split timed)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(tests "${dir}/${name}_tests.cmake")
  set(script "${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake")
  # The listing is part of the link's command, so a new label or time limit lists it again;
  # a new listing script relinks it.
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS "${tests}"
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${name}>" "-DWORKING_DIR=${dir}" -DLABEL=${label}
            -DTIMEOUT=${timeout} "-DOUT=${tests}" -DSPLIT=${split} "-DTIMED=${timed}"
            "-DGTEST_SCRIPT=${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}" -P "${script}"
    VERBATIM)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${script}")
  file(WRITE "${dir}/${name}_include.cmake"
"if(EXISTS [==[${tests}]==])
  include([==[${tests}]==])
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${dir}/${name}_include.cmake")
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
