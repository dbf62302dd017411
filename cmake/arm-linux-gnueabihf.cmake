# Cross-builds the Linux program for 32-bit ARM boards (Debian's armhf: ARMv7 with hardware
# floating point, such as 32-bit Raspberry Pi OS on a Pi 2, 3 or 4) with Debian's cross compilers;
# what it builds runs under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_triplet arm-linux-gnueabihf)
set(cross_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
