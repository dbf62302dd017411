# Cross-builds the Linux program for 32-bit ARM boards (Debian's armhf: ARMv7 with hardware
# floating point, such as 32-bit Raspberry Pi OS on a Pi 2, 3 or 4) with Debian's cross compilers.
# CTest runs what it builds under qemu-user, called with the cross C library's folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(cross_triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

# A 64-bit time_t, as Debian builds armhf from version 13 on: the C library's calls take the time
# as it is after 2038, and the interposer of the tests catches the same symbols the program calls
# (__clock_settime64). It needs glibc 2.34 or later.
string(APPEND CMAKE_C_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/${cross_triplet})
endif()
