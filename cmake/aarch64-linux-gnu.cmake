# Cross-builds for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-aarch64 (see `make test-aarch64`):
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# The C library is Debian's own arm64 one, libc6-dev:arm64, installed beside
# the native one (multiarch: /usr/include/aarch64-linux-gnu and
# /usr/lib/aarch64-linux-gnu) at the native one's version, so that it has the
# same security fixes (multiarch packages of one library have one version;
# `scripts/build-deps.sh --arch arm64 cross nocheck` installs it). The
# cross compiler would take its own copy first, libc6-dev-arm64-cross in
# /usr/aarch64-linux-gnu, which Debian does not update: so its list of header
# folders is given anew, with that copy's folder swapped for the multiarch
# ones, and the multiarch library folder comes first for the start-up files
# (-B) and the libraries (-L). The C++ runtime and libgcc are the cross
# compiler's own. Under qemu a dynamic program takes its shared libraries from
# the cross copy's folder, the one that holds the C++ runtime.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WIKI_FILTER_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${WIKI_FILTER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WIKI_FILTER_TRIPLE}-g++)
set(WIKI_FILTER_QEMU qemu-aarch64)
# The programs link the multiarch C library (libc6-dev:arm64), so they run
# with its loader and libraries (libc6:arm64, at / like the system's own),
# not the cross toolchain's copy in /usr/aarch64-linux-gnu: a loader of one
# build with the C library of another hangs a program that starts a thread.
set(WIKI_FILTER_QEMU_PREFIX /)

set(libc_headers /usr/include/${WIKI_FILTER_TRIPLE})
set(libc_libraries /usr/lib/${WIKI_FILTER_TRIPLE})
if(NOT EXISTS ${libc_libraries}/libc.a OR NOT EXISTS ${libc_headers}/bits)
  message(FATAL_ERROR "no arm64 C library in ${libc_libraries}: install it (Debian package libc6-dev:arm64, "
                      "scripts/build-deps.sh --arch arm64 cross nocheck installs it)")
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

include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
