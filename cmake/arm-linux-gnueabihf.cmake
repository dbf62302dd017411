# Cross-builds the Linux program for 32-bit ARM boards (Debian's armhf: ARMv7 with hardware
# floating point, such as 32-bit Raspberry Pi OS on a Pi 2, 3 or 4) with Debian's cross compilers;
# what it builds runs under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_triplet arm-linux-gnueabihf)
set(cross_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

# A 64-bit time_t, as Debian builds armhf from version 13 on: the C library's calls take the time
# as it is after 2038, and the interposer of the tests catches the same symbols the program calls
# (__clock_settime64). It needs glibc 2.34 or later.
string(APPEND CMAKE_C_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
