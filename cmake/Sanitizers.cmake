if(ZEZ_SANITIZE)
  message(STATUS "Sanitizers: ${ZEZ_SANITIZE}")
  add_compile_options(-fsanitize=${ZEZ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ZEZ_SANITIZE})
  if(ZEZ_SANITIZE MATCHES "undefined")
    # The dynamic-type check reads the object through a pipe; a program that has run out of
    # descriptors (the signaling server under a descriptor flood, on purpose in its tests)
    # gets reports on objects that are fine. Such a report ends the program only where
    # halt_on_error says so, which the suite sets everywhere but in that test.
    add_compile_options(-fsanitize-recover=vptr)
  endif()
  if(ZEZ_SANITIZE MATCHES "thread")
    # Asio and the standard library are compiled with the same instrumentation through headers;
    # coroutine frames need no special flags.
    add_compile_definitions(ZEZ_TSAN=1)
    # Asio's handler completion uses a fence that GCC cannot instrument and warns about in
    # every strand user; the races it could hide would show as reports in the tests.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
endif()
if(ZEZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZEZ_FUZZ needs clang (CXX=clang++)")
  endif()
  # clang 14 cannot emit the function-type check's data for coroutine frames beside the
  # fuzzer's coverage sections ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
endif()
