# Writes the README.txt of the Windows zip from README.md: plain text that
# reads well in Notepad, UTF-8 with a byte-order mark (so that any Notepad
# takes it as UTF-8) and CR LF line ends, so that the README is written once.
#   # Title, ## Heading  the title underlined with = or -
#   ### Heading          the title alone
#   ```fenced code```    indented by four spaces
#   | table |            each row as a list item, one "heading: cell" per line
#   [text](link)         the text, and the link in brackets when it is a web
#                        address; README.md, LICENSE and CHANGELOG.md become
#                        the .txt names they have in the zip
#   **bold**, `code`     the text alone
#   <!-- comment -->     left out
#   cmake -DSOURCE=README.md -DOUTPUT=README.txt -P readme_text.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/text_lines.cmake)

# The inline Markdown of `text` made plain, into `out`.
function(plain_inline text out)
  string(REPLACE "`" "" text "${text}")
  string(REGEX REPLACE "\\*\\*([^*]+)\\*\\*" "\\1" text "${text}")
  set(result "")
  while(text MATCHES "^([^${OPEN}]*)${OPEN}([^${CLOSE}]*)${CLOSE}\\(([^)]*)\\)(.*)$")
    set(before "${CMAKE_MATCH_1}")
    set(label "${CMAKE_MATCH_2}")
    set(target "${CMAKE_MATCH_3}")
    set(text "${CMAKE_MATCH_4}")
    if(target MATCHES "^https?:")
      set(label "${label} (${target})")
    elseif(label STREQUAL "README.md" OR label STREQUAL "CHANGELOG.md")
      string(REGEX REPLACE "\\.md$" ".txt" label "${label}")
    elseif(label STREQUAL "LICENSE")
      set(label "LICENSE.txt")
    endif()
    string(APPEND result "${before}${label}")
  endwhile()
  set(${out} "${result}${text}" PARENT_SCOPE)
endfunction()

# The cells of a table row "| a | b |", made plain, as a list.
function(table_cells row out)
  string(REGEX REPLACE "^\\| *(.*[^ ]) *\\|$" "\\1" row "${row}")
  string(REGEX REPLACE " *\\| *" ";" cells "${row}")
  set(result "")
  foreach(cell IN LISTS cells)
    plain_inline("${cell}" cell)
    list(APPEND result "${cell}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

read_lines("${SOURCE}" lines)
# The empty element after the last line end.
list(POP_BACK lines)

set(output "")
set(in_code FALSE)
set(headings "")
foreach(line IN LISTS lines)
  if(line MATCHES "^```")
    if(in_code)
      set(in_code FALSE)
    else()
      set(in_code TRUE)
    endif()
  elseif(in_code)
    if(line STREQUAL "")
      list(APPEND output "")
    else()
      list(APPEND output "    ${line}")
    endif()
  elseif(line MATCHES "^<!--.*-->$")
  elseif(line MATCHES "^(#+) (.*)$")
    string(LENGTH "${CMAKE_MATCH_1}" level)
    plain_inline("${CMAKE_MATCH_2}" title)
    list(APPEND output "${title}")
    string(LENGTH "${title}" width)
    if(level EQUAL 1)
      string(REPEAT "=" ${width} rule)
      list(APPEND output "${rule}")
    elseif(level EQUAL 2)
      string(REPEAT "-" ${width} rule)
      list(APPEND output "${rule}")
    endif()
  elseif(line MATCHES "^\\|")
    if(line MATCHES "^\\|[-| :]+\\|$")
      # The rule under the headings.
    elseif(headings STREQUAL "")
      table_cells("${line}" headings)
    else()
      table_cells("${line}" cells)
      set(bullet "  - ")
      set(index 0)
      foreach(cell IN LISTS cells)
        list(GET headings ${index} heading)
        list(APPEND output "${bullet}${heading}: ${cell}")
        set(bullet "    ")
        math(EXPR index "${index} + 1")
      endforeach()
    endif()
  else()
    set(headings "")
    plain_inline("${line}" line)
    list(APPEND output "${line}")
  endif()
endforeach()

list(JOIN output "\r\n" text)
restore_list_characters("${text}" text)
string(ASCII 239 187 191 byte_order_mark)
file(WRITE "${OUTPUT}" "${byte_order_mark}${text}\r\n")
