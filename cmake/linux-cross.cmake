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

find_program(WIKI_FILTER_QEMU_PROGRAM NAMES ${WIKI_FILTER_QEMU})
if(WIKI_FILTER_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIKI_FILTER_QEMU_PROGRAM} -L ${WIKI_FILTER_QEMU_PREFIX})
endif()
