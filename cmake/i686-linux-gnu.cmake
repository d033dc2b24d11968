# Cross-builds for 32-bit x86 Linux with Debian's g++-i686-linux-gnu; the
# tests run under qemu-i386 (see `make test-i686`), as the kernel of a 64-bit
# machine need not run 32-bit programs itself:
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WIKI_FILTER_TRIPLE i686-linux-gnu)
set(WIKI_FILTER_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
