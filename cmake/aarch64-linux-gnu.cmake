# Cross-builds for 64-bit ARM Linux, tests under qemu-aarch64 (docs/cross-linux.md):
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WIKI_FILTER_TRIPLE aarch64-linux-gnu)
set(WIKI_FILTER_MULTIARCH aarch64-linux-gnu)
set(WIKI_FILTER_DEBIAN_ARCH arm64)
set(WIKI_FILTER_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
