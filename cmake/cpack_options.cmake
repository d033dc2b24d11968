# Read by cpack once for each generator: the install components that make up
# that generator's package (see release.cmake; the .deb is the source package's, debian/).
#   tarball  the fully static program, the documents and the notices of the
#            libraries it holds
#   zip      the self-contained .exe, the documents and the notices
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL program docs notices)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_COMPONENTS_ALL static_program docs notices)
  # Archives unpack into one folder named like the archive.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
