# Shared part of the toolchain files of the Linux cross builds, which set first
# CMAKE_SYSTEM_PROCESSOR, WIKI_FILTER_TRIPLE (the cross compiler's prefix),
# WIKI_FILTER_MULTIARCH (Debian's multiarch folder), WIKI_FILTER_DEBIAN_ARCH and
# WIKI_FILTER_QEMU: Debian's cross compiler with libc6-dev:<arch> (docs/cross-linux.md).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WIKI_FILTER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WIKI_FILTER_TRIPLE}-g++)
# Libraries are looked for where multiarch puts them (a library the programs
# link, such as libexpat1-dev:<arch>: /usr/lib/<multiarch>, /usr/include), as
# the C library is taken, and in the cross compiler's own folder.
# pkg-config, where a find module asks it, reads that architecture's files.
set(CMAKE_LIBRARY_ARCHITECTURE ${WIKI_FILTER_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH / /usr/${WIKI_FILTER_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${WIKI_FILTER_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(libc_headers /usr/include/${WIKI_FILTER_MULTIARCH})
set(libc_libraries /usr/lib/${WIKI_FILTER_MULTIARCH})
if(NOT EXISTS ${libc_libraries}/libc.a OR NOT EXISTS ${libc_headers}/bits)
  message(FATAL_ERROR "no ${WIKI_FILTER_DEBIAN_ARCH} C library in ${libc_libraries}: install it (Debian package "
                      "libc6-dev:${WIKI_FILTER_DEBIAN_ARCH}, scripts/build-deps.sh --arch ${WIKI_FILTER_DEBIAN_ARCH} "
                      "cross nocheck installs it)")
endif()

# The header folders of COMPILER for LANGUAGE (c, c++), in its order, the
# cross C library's swapped for the multiarch one, as compiler flags in OUT.
function(wiki_filter_multiarch_include_flags compiler language out)
  execute_process(COMMAND ${compiler} -x ${language} -E -v /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT said MATCHES "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list")
    message(FATAL_ERROR "${compiler} does not run or list its header folders: install it (Debian package "
                        "g++-${WIKI_FILTER_TRIPLE})\n${said}")
  endif()
  string(REPLACE "\n" ";" folders "${CMAKE_MATCH_1}")
  set(flags -nostdinc)
  set(swapped FALSE)
  foreach(folder IN LISTS folders)
    string(STRIP "${folder}" folder)
    get_filename_component(folder "${folder}" ABSOLUTE)
    if(folder STREQUAL "/usr/${WIKI_FILTER_TRIPLE}/include")
      set(folder ${libc_headers})
      set(swapped TRUE)
    elseif(folder STREQUAL libc_headers)
      continue()
    endif()
    list(APPEND flags -isystem ${folder})
  endforeach()
  if(NOT swapped)
    message(FATAL_ERROR "${compiler} does not search /usr/${WIKI_FILTER_TRIPLE}/include: no cross C library to swap")
  endif()
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
wiki_filter_multiarch_include_flags(${CMAKE_C_COMPILER} c c_include_flags)
wiki_filter_multiarch_include_flags(${CMAKE_CXX_COMPILER} c++ cxx_include_flags)
set(CMAKE_C_FLAGS_INIT "${c_include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${cxx_include_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${libc_libraries}/ -L${libc_libraries}")

# The loader of the cross copy looks for the C library in this system's
# cache first, which names the multiarch one: a loader of one build with the
# C library of another hangs a program that starts a thread. So the library
# path puts the cross copy's folder first, and a program runs on its loader,
# C library and C++ runtime alone.
find_program(WIKI_FILTER_QEMU_PROGRAM NAMES ${WIKI_FILTER_QEMU})
if(WIKI_FILTER_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIKI_FILTER_QEMU_PROGRAM} -L /usr/${WIKI_FILTER_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${WIKI_FILTER_TRIPLE}/lib)
endif()
