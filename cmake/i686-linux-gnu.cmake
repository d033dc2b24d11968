# Cross-builds for 32-bit x86 Linux (Debian's i386), tests under qemu-i386 (docs/cross-linux.md):
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WIKI_FILTER_TRIPLE i686-linux-gnu)
set(WIKI_FILTER_MULTIARCH i386-linux-gnu)
set(WIKI_FILTER_DEBIAN_ARCH i386)
set(WIKI_FILTER_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
