# The manual page test: mandoc's linter must have nothing to say about the
# page, and man must render it without a warning, showing the version.
#   cmake -DMAN_PAGE=<page> -DMANDOC=<mandoc> -DMAN=<man> -DVERSION=<x.y.z> [-DWANTED=<texts>] -P check_man_page.cmake
# Prints "skipped: <why>" when a tool is missing (`make test-deps` installs both).
foreach(tool_and_package "MANDOC;mandoc" "MAN;man-db")
  list(GET tool_and_package 0 tool)
  list(GET tool_and_package 1 package)
  if(NOT ${tool})
    string(TOLOWER "${tool}" name)
    message("skipped: ${name} is not installed (Debian package ${package})")
    return()
  endif()
endforeach()

execute_process(COMMAND "${MANDOC}" -T lint "${MAN_PAGE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE messages ERROR_VARIABLE messages)
if(NOT status EQUAL 0 OR NOT messages STREQUAL "")
  message(FATAL_ERROR "mandoc -T lint (status ${status}):\n${messages}")
endif()

# man -l, as a user would look at the page before installing it.
set(ENV{MANWIDTH} 80)
set(ENV{MANPAGER} cat)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND "${MAN}" --warnings -E UTF-8 -l "${MAN_PAGE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man -l (status ${status}):\n${warnings}")
endif()
# WANTED, when given, is the page's own list of what it must show, split by "|".
if(DEFINED WANTED)
  string(REPLACE "|" ";" WANTED "${WANTED}")
else()
  set(WANTED "NAME" "EXIT STATUS" "DIAGNOSTICS" "EXAMPLES" "wiki_filter_dump enwiki-latest-pages-articles.xml.bz2")
endif()
foreach(wanted "wiki_filter ${VERSION}" ${WANTED})
  string(FIND "${page}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered page lacks \"${wanted}\":\n${page}")
  endif()
endforeach()
