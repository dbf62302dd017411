# The tests cross-built with the Windows program, 64-bit or 32-bit. CTest runs them under Wine
# through CMAKE_CROSSCOMPILING_EMULATOR (see cmake/mingw-w64.cmake). The loopback and end-to-end
# tests need POSIX sockets; the shipped .exe is tested end to end by the native build instead
# (CLOCKSYNC_WINDOWS_EXE, CLOCKSYNC_WINDOWS_X86_EXE).
set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for Windows")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Self-contained test programs: Wine finds no MinGW runtime DLLs.
add_link_options(-static)
add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own sources keep their warnings to themselves.
add_compile_options(${test_warnings})

# One Wine start per test program: discovering and running each case on its own would start
# Wine hundreds of times.
add_executable(unit_tests unit/packet_test.cpp unit/calendar_test.cpp unit/run_test.cpp)
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(unit_tests PRIVATE clocksync_core GTest::gtest_main)
add_test(NAME unit_tests COMMAND unit_tests)

# Local time in a zone with daylight saving, given to Wine as /etc/localtime; the console into
# pipes.
add_executable(platform_tests platform/windows_platform_test.cpp)
target_include_directories(platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(platform_tests PRIVATE clocksync_core GTest::gtest_main)
add_test(NAME platform_tests
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/in_zone.sh /usr/share/zoneinfo/Europe/Berlin
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:platform_tests>
          --gtest_filter=-Samoa/*:Argentina/*:NorthKorea/*)
# Local time in zones whose offset changed at New Year (Samoa 2011 to 2012, Argentina 2008 to 2009,
# North Korea 2014 to 2015), each as the machine's zone; Wine takes the Windows zone whose offsets
# this year match.
foreach(zone Samoa:Pacific/Apia Argentina:America/Argentina/Buenos_Aires
             NorthKorea:Asia/Pyongyang)
  string(REPLACE ":" ";" zone "${zone}")
  list(GET zone 0 suite)
  list(GET zone 1 zone_file)
  add_test(NAME platform_tests_${suite}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/in_zone.sh /usr/share/zoneinfo/${zone_file}
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:platform_tests>
            --gtest_filter=${suite}/*)
  list(APPEND zone_tests platform_tests_${suite})
endforeach()
set_tests_properties(platform_tests ${zone_tests} PROPERTIES SKIP_RETURN_CODE 77)

# One wineserver for all of them, started before and stopped after.
set(wine_session ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_session.sh)
add_test(NAME wine_start COMMAND ${CLOCKSYNC_WINE_ENV} ${wine_session} start)
add_test(NAME wine_stop COMMAND ${CLOCKSYNC_WINE_ENV} ${wine_session} stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
set_tests_properties(unit_tests platform_tests ${zone_tests} PROPERTIES FIXTURES_REQUIRED wine
                     TIMEOUT 120)
