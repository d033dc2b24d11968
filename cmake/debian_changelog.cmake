# Writes the Debian changelog of the package from CHANGELOG.md, so that the
# change log is written once: each released version ("## [x.y.z] - YYYY-MM-DD")
# becomes one entry, its paragraphs and list items "  * " items and its
# "### Heading" lines plain lines, all wrapped to fit 80 columns.
#   cmake -DSOURCE=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=wiki-filter
#         -DMAINTAINER="name <address>" -P debian_changelog.cmake

set(WIDTH 78)
include(${CMAKE_CURRENT_LIST_DIR}/text_lines.cmake)

# The Debian form of a date: "Sun, 13 Dec 2026 00:00:00 +0000"; `minute`
# sets the time of day to 00:MM.
function(debian_date iso_date minute out)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" ignored "${iso_date}")
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  # Day of the week by Sakamoto's method (0 = Sunday).
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  if(day LESS 10)
    set(day "0${day}")
  endif()
  if(minute LESS 10)
    set(minute "0${minute}")
  endif()
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:${minute}:00 +0000" PARENT_SCOPE)
endfunction()

# Appends `text` to `out`, wrapped: the first line starts with `first`, the
# others with `rest`.
function(append_wrapped out first rest text)
  # Words as list elements: semicolons and brackets stood in for meanwhile.
  hide_list_characters("${text}" text)
  string(REGEX MATCHALL "[^ ]+" words "${text}")
  set(result "${${out}}")
  set(line "${first}")
  set(line_empty TRUE)
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(NOT line_empty AND length GREATER WIDTH)
      string(APPEND result "${line}\n")
      set(line "${rest}${word}")
    elseif(line_empty)
      set(line "${line}${word}")
    else()
      set(line "${line} ${word}")
    endif()
    set(line_empty FALSE)
  endforeach()
  string(APPEND result "${line}\n")
  restore_list_characters("${result}" result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The lines of SOURCE as a list; semicolons and brackets, which a CMake list
# would take as structure, are stood in for and put back line by line.
read_lines("${SOURCE}" lines)

# CHANGELOG.md dates its releases by the day. Debian's tools want each entry
# later than the one before it, so a release made on the same day as earlier
# ones is put a minute after each of them: the first of a day at 00:00, the
# next at 00:01, and so on.
set(release_dates "")
foreach(line IN LISTS lines)
  restore_list_characters("${line}" line)
  if(line MATCHES "^## \\[[0-9.]+\\] - ([0-9-]+)$")
    list(APPEND release_dates "${CMAKE_MATCH_1}")
  endif()
endforeach()
# The minute of the release whose date is the first of `release_dates`, which
# is then taken off the list.
macro(take_release_minute out)
  list(POP_FRONT release_dates this_date)
  set(${out} 0)
  foreach(older_date IN LISTS release_dates)
    if(older_date STREQUAL this_date)
      math(EXPR ${out} "${${out}} + 1")
    endif()
  endforeach()
endmacro()

set(changelog "")
set(version "")
set(item "")
set(item_is_bullet FALSE)

# Ends the item being gathered, if any.
macro(flush_item)
  if(NOT item STREQUAL "")
    append_wrapped(changelog "  * " "    " "${item}")
  endif()
  set(item "")
endmacro()

# Ends the entry being gathered, if any, with its trailer line.
macro(flush_entry)
  flush_item()
  if(NOT version STREQUAL "")
    take_release_minute(minute)
    debian_date("${date}" ${minute} stamp)
    string(APPEND changelog "\n -- ${MAINTAINER}  ${stamp}\n\n")
  endif()
  set(version "")
endmacro()

foreach(line IN LISTS lines)
  restore_list_characters("${line}" line)
  if(line MATCHES "^## \\[([0-9.]+)\\] - ([0-9-]+)$")
    flush_entry()
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    string(APPEND changelog "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^## ")
    flush_entry()  # [Unreleased] and the like: not part of the package
  elseif(version STREQUAL "")
    # The preamble before the first release.
  elseif(line MATCHES "^### (.*)$")
    flush_item()
    string(APPEND changelog "  ${CMAKE_MATCH_1}:\n")
  elseif(line MATCHES "^- (.*)$")
    flush_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *$")
    flush_item()
  else()
    string(STRIP "${line}" line)
    string(APPEND item " ${line}")
  endif()
endforeach()
flush_entry()
string(REGEX REPLACE "\n+$" "\n" changelog "${changelog}")
file(WRITE "${OUTPUT}" "${changelog}")
