# Builds for 32-bit x86 Linux with this x86-64 machine's own g++ and -m32,
# against Debian's 32-bit C library for x86-64 systems (multilib:
# libc6-dev-i386 and lib32stdc++-<N>-dev, at the versions of the native
# libraries, so that they have the same security fixes;
# scripts/build-deps.sh pkg.wiki-filter.emulated installs them). The tests run under
# qemu-i386 (see `make test-i686`), as the kernel of a 64-bit machine need not
# run 32-bit programs itself:
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
#
# The kernel's asm/ headers are those of x86-64, which serve both sizes;
# Debian's gcc-multilib would link them into /usr/include, but it cannot be
# installed beside the cross compilers, so their folder is named here, last.
# Under qemu a dynamic program takes its shared libraries from this system's
# own folders (/lib32, /usr/lib32).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(WIKI_FILTER_TRIPLE i686-linux-gnu)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(WIKI_FILTER_QEMU qemu-i386)
set(WIKI_FILTER_QEMU_PREFIX /)
if(NOT EXISTS /usr/lib32/libc.a)
  message(FATAL_ERROR "no 32-bit C library in /usr/lib32: install it (Debian package libc6-dev-i386, "
                      "scripts/build-deps.sh pkg.wiki-filter.emulated installs it)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
