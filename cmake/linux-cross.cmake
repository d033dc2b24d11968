# Shared part of the toolchain files for Debian's Linux cross compilers
# (g++-<triple>); the including file sets CMAKE_SYSTEM_PROCESSOR,
# WIKI_FILTER_TRIPLE and WIKI_FILTER_QEMU first.
#
# The programs are linked against the cross toolchain's own libraries in
# /usr/<triple>. This machine cannot run them, so the tests run them under
# qemu-user, which takes those libraries from the same folder (-L).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WIKI_FILTER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WIKI_FILTER_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${WIKI_FILTER_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(WIKI_FILTER_QEMU_PROGRAM NAMES ${WIKI_FILTER_QEMU})
if(WIKI_FILTER_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIKI_FILTER_QEMU_PROGRAM} -L /usr/${WIKI_FILTER_TRIPLE})
endif()
