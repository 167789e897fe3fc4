# Objects name their sources relative to the checkout's root: a compiler cache shared by
# checkouts in different folders then serves them all, and the sanitizers' reports name the
# same files in every checkout.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
# ccache hands the compiler the checkout's paths relative to the build folder
# ("../../src/..."), which the map above does not reach.
file(RELATIVE_PATH zez_root_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/+$" "" zez_root_from_build "${zez_root_from_build}")
if(zez_root_from_build)
  add_compile_options(-ffile-prefix-map=${zez_root_from_build}/=)
endif()

# Debug sections compressed in objects and programs: a tenth less disk for the large
# sanitizer trees; debuggers and the sanitizers' symbolizer read them as they are.
add_compile_options(-gz)
add_link_options(-Wl,--compress-debug-sections=zlib)

# lld links the sanitizer builds' large test programs about three times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZEZ_HAVE_LLD)
if(ZEZ_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Files of one library or program share their heavy headers (Asio, GoogleTest, JSON) and the
# templates they instantiate: compiled eight at a time, they cost about 40 % less.
if(ZEZ_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  include(cmake/Unity.cmake)
  # Once every target exists, including those of folders added after this file.
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL zez_unity_all)
  # GCC reads an included .cpp as a header and warns about its anonymous-namespace types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()
