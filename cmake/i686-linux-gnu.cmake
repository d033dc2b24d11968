# Cross-builds for 32-bit x86 Linux with Debian's g++-i686-linux-gnu; the
# tests run under qemu-i386 (see `make test-i686`), as the kernel of a 64-bit
# machine need not run 32-bit programs itself:
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WIKI_FILTER_TRIPLE i686-linux-gnu)
set(WIKI_FILTER_QEMU qemu-i386)
# Linked statically: under qemu-i386 7.2 the child of a fork in a dynamically
# linked 32-bit program crashes at once, and the end-to-end tests start the
# program with fork and exec.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
