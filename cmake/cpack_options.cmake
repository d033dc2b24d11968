# Read by cpack once for each generator: the install components that make up
# that generator's package (see release.cmake).
#   .deb     the program linked to Debian's C++ runtime, with Debian's own
#            copyright and changelog files in place of the plain documents
#   tarball  the fully static program, the documents and the notices of the
#            libraries it holds
#   zip      the self-contained .exe, the documents and the notices
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program debian)
  if(CPACK_WIKI_FILTER_DERIVE_DEPENDS)
    execute_process(
      COMMAND "${CPACK_WIKI_FILTER_DEPENDS_SCRIPT}" "${CPACK_WIKI_FILTER_OBJDUMP}" "${CPACK_WIKI_FILTER_PROGRAM}"
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR CPACK_DEBIAN_PACKAGE_DEPENDS STREQUAL "")
      message(FATAL_ERROR "cannot derive the Depends of ${CPACK_WIKI_FILTER_PROGRAM}")
    endif()
  endif()
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL program docs notices)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_COMPONENTS_ALL static_program docs notices)
  # Archives unpack into one folder named like the archive.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
