# Shared part of the toolchain files of the Linux cross builds; the including
# file sets first CMAKE_SYSTEM_PROCESSOR, the compilers, WIKI_FILTER_TRIPLE,
# WIKI_FILTER_QEMU (the qemu-user program that runs the target's programs) and
# WIKI_FILTER_QEMU_PREFIX (the folder it takes their shared libraries from).
#
# This machine cannot run the programs itself, so the tests run them under
# qemu-user. Nothing of this machine's own processor is looked for (GoogleTest
# is built from its sources, see tests/CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_FIND_ROOT_PATH /usr/${WIKI_FILTER_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The target's other libraries (expat, for wiki_filter_dump) are Debian's
# multiarch packages (libexpat1-dev:arm64, ...): in /usr/lib/<multiarch> and
# /usr/include, described by their own pkg-config files.
set(CMAKE_LIBRARY_ARCHITECTURE ${WIKI_FILTER_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${WIKI_FILTER_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

find_program(WIKI_FILTER_QEMU_PROGRAM NAMES ${WIKI_FILTER_QEMU})
if(WIKI_FILTER_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIKI_FILTER_QEMU_PROGRAM} -L ${WIKI_FILTER_QEMU_PREFIX})
endif()
