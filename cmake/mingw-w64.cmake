# What the Windows toolchain files share: Debian's mingw-w64 compilers for mingw_triplet, and Wine
# to run what they build when CTest asks for it, in a prefix of the architecture CLOCKSYNC_WINEARCH
# names, a 64-bit Windows (win64) or a 32-bit one (win32), through the loader of that architecture,
# CLOCKSYNC_WINE_LOADER: Debian's wine command takes the 32-bit one whenever wine32 is installed.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: the C++ standard library's threads and mutexes work in the tests.
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine, quiet, with a prefix of this build's own, and without the right to set the clock (Wine
# changes no clock, but nothing here runs with the right anyway). Mono and Gecko are never
# offered. CLOCKSYNC_WINE_ENV runs any command in that setting, such as wineserver.
set(CLOCKSYNC_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
set(CLOCKSYNC_WINE_ENV
  setpriv --inh-caps=-sys_time --bounding-set=-sys_time
  env WINEPREFIX=${CLOCKSYNC_WINEPREFIX} WINEARCH=${CLOCKSYNC_WINEARCH}
      WINELOADER=${CLOCKSYNC_WINE_LOADER} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CLOCKSYNC_WINE_ENV} ${CLOCKSYNC_WINE_LOADER})
endif()
