# Cross-builds the Linux program for 64-bit ARM boards (Debian's arm64: Raspberry Pi OS 64-bit and
# most single-board computers) with Debian's cross compilers; what it builds runs under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
set(cross_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
