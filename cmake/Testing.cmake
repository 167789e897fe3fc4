include(GoogleTest)

# zez_add_test(<name> SOURCES ... [LIBS ...] [LABEL unit|concurrency|integration|slow] [TIMEOUT s])
# One executable per area; every GoogleTest case becomes its own CTest test with one label
# (discovered tests cannot carry a list). The label "concurrency" marks tests that the
# thread-sanitizer build runs again; every label runs in the main suite.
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
  set_property(GLOBAL APPEND PROPERTY ZEZ_TEST_TARGETS ${name})
  if(label STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY ZEZ_CONCURRENCY_TARGETS ${name})
  elseif(label STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY ZEZ_UNIT_TARGETS ${name})
  endif()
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
