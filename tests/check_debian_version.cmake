# The source package's version in debian/changelog is this version with a
# Debian revision: "wiki-filter (<version>-<revision>) ...", the version being
# project(VERSION) of CMakeLists.txt.
#   cmake -DCHANGELOG=debian/changelog -DVERSION=1.2.0 -P check_debian_version.cmake
file(STRINGS "${CHANGELOG}" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^wiki-filter \\(([^)-]+)-([0-9][^)]*)\\) ")
  message(FATAL_ERROR "debian/changelog does not start with \"wiki-filter (<version>-<revision>)\": ${first_line}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog's upstream version is ${CMAKE_MATCH_1}, CMakeLists.txt's is ${VERSION}: "
                      "add an entry for ${VERSION}-1 (dch -v ${VERSION}-1)")
endif()
message(STATUS "debian/changelog: ${CMAKE_MATCH_1}-${CMAKE_MATCH_2}, the version of CMakeLists.txt")
