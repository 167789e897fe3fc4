# Warnings are on for every target of the project and kept clean.
add_library(zez_warnings INTERFACE)
target_compile_options(zez_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wcast-qual
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false positive inside Asio's coroutine frame allocator.
  target_compile_options(zez_warnings INTERFACE -Wshadow=local $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
