# Objects name their sources relative to the checkout's root: a compiler cache shared by
# checkouts in different folders then serves them all, and the sanitizers' reports name the
# same files in every checkout.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# lld links the sanitizer builds' large test programs about three times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZEZ_HAVE_LLD)
if(ZEZ_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
