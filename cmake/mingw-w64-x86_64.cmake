# Cross-builds the 64-bit Windows program (x64) with Debian's mingw-w64 compilers; what it builds
# runs under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triplet x86_64-w64-mingw32)
set(CLOCKSYNC_WINEARCH win64)
set(CLOCKSYNC_WINE_LOADER /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
