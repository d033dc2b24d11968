# For the scripts that read a text file line by line in CMake's language
# (readme_text.cmake): a CMake list takes semicolons
# and brackets as structure, so while text is a list they are stood in for by
# bytes that text never holds, and put back when it is text again.
string(ASCII 1 SEMICOLON)
string(ASCII 2 OPEN)
string(ASCII 3 CLOSE)

# `text` with its semicolons and brackets stood in for, into `out`.
function(hide_list_characters text out)
  string(REPLACE ";" "${SEMICOLON}" text "${text}")
  string(REPLACE "[" "${OPEN}" text "${text}")
  string(REPLACE "]" "${CLOSE}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# `text` with its semicolons and brackets put back, into `out`.
function(restore_list_characters text out)
  string(REPLACE "${SEMICOLON}" ";" text "${text}")
  string(REPLACE "${OPEN}" "[" text "${text}")
  string(REPLACE "${CLOSE}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of `file` as a list into `out`, each with its semicolons and
# brackets stood in for.
function(read_lines file out)
  file(READ "${file}" text)
  hide_list_characters("${text}" text)
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
