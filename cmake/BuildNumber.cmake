# cmake -DBUILD=<value> -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cpp> -DTEXT=<file> -P BuildNumber.cmake
# Writes the helper's build number into a source file of its own and, for the package's
# version, into a text file: BUILD when it is not empty, else the number of commits of the
# checkout when the source is a git checkout with its whole history, else 0. Run at every
# build; a file is written only when its content changes, so that a new commit compiles
# that one file and an unchanged build compiles nothing.
cmake_minimum_required(VERSION 3.25)

function(zez_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

function(zez_git out)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" ${ARGN}
                  OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(answer "")
  endif()
  set(${out} "${answer}" PARENT_SCOPE)
endfunction()

set(number "${BUILD}")
if(number STREQUAL "")
  set(number 0)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # The source's own checkout, not one it was unpacked into; and a shallow clone counts
    # only the commits it holds.
    zez_git(top rev-parse --show-toplevel)
    zez_git(shallow rev-parse --is-shallow-repository)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top AND shallow STREQUAL "false")
      file(REAL_PATH "${top}" top)
      zez_git(count rev-list --count HEAD)
      if(top STREQUAL source AND count MATCHES "^[0-9]+$")
        set(number "${count}")
      endif()
    endif()
  endif()
endif()

zez_write_if_changed("${OUTPUT}" "// Written at each build by cmake/BuildNumber.cmake.
#include \"helper/helper_build.h\"

namespace helper {

const char* const kHelperBuild = \"${number}\";

}  // namespace helper
")
zez_write_if_changed("${TEXT}" "${number}\n")
