# Read by cpack once for each generator: the install components of its package, which
# unpacks into one folder named like it (docs/releasing.md; the .deb is debian/'s).
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL program docs notices)
else()
  set(CPACK_COMPONENTS_ALL static_program docs notices)
endif()
