# Cross-builds the 32-bit Windows program (x86), which runs on 32-bit and 64-bit Windows alike,
# with Debian's mingw-w64 compilers; what it builds runs under 32-bit Wine, in a 32-bit prefix as
# on 32-bit Windows.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(mingw_triplet i686-w64-mingw32)
set(CLOCKSYNC_WINEARCH win32)
set(CLOCKSYNC_WINE_LOADER /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
