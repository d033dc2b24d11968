# Cross-builds for 32-bit x86 Linux (Debian's i386, whose baseline is the
# i686) with Debian's g++-i686-linux-gnu and Debian's i386 C library,
# libc6-dev:i386 (linux-cross.cmake), as the aarch64 build does: so the
# program links that one named package whatever else is installed (not the
# multilib libc6-dev-i386, nor the cross compiler's own copy). The tests run
# under qemu-i386 (see `make test-i686`), as the kernel of a 64-bit machine
# need not run 32-bit programs itself:
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WIKI_FILTER_TRIPLE i686-linux-gnu)
set(WIKI_FILTER_MULTIARCH i386-linux-gnu)
set(WIKI_FILTER_DEBIAN_ARCH i386)
set(WIKI_FILTER_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
