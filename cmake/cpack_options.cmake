# Read by cpack once for each generator: the install components that make up
# that generator's package (see release.cmake). The .deb has Debian's own
# copyright and changelog files in place of the plain documents.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program debian)
else()
  set(CPACK_COMPONENTS_ALL program docs)
  # Archives unpack into one folder named like the archive.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
