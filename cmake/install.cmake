# What `cmake --install` puts where: on Linux the layout of a system package (a tool for
# administrators goes to sbin, as rdate and ntpdate do); on Windows the files of the download,
# side by side, with texts that Notepad shows right back to Windows 7.
include(GNUInstallDirs)

# The texts name the time one exchange may take, and a whole run's two exchanges.
math(EXPR run_ms "2 * ${CLOCKSYNC_EXCHANGE_TIMEOUT_MS}")
if(CLOCKSYNC_EXCHANGE_TIMEOUT_MS MATCHES "000$")
    math(EXPR reply_seconds "${CLOCKSYNC_EXCHANGE_TIMEOUT_MS} / 1000")
    math(EXPR run_seconds "${run_ms} / 1000")
    set(CLOCKSYNC_REPLY_WAIT "${reply_seconds} seconds")
    set(CLOCKSYNC_REPLY_WAIT_ZH "${reply_seconds} 秒")
    set(CLOCKSYNC_RUN_WAIT "${run_seconds} seconds")
    set(CLOCKSYNC_RUN_WAIT_ZH "${run_seconds} 秒")
else()
    set(CLOCKSYNC_REPLY_WAIT "${CLOCKSYNC_EXCHANGE_TIMEOUT_MS} milliseconds")
    set(CLOCKSYNC_REPLY_WAIT_ZH "${CLOCKSYNC_EXCHANGE_TIMEOUT_MS} 毫秒")
    set(CLOCKSYNC_RUN_WAIT "${run_ms} milliseconds")
    set(CLOCKSYNC_RUN_WAIT_ZH "${run_ms} 毫秒")
endif()

if(WIN32)
    # The README names the zip it comes in: windows-x64 for the 64-bit program, windows-x86 for the
    # 32-bit one.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CLOCKSYNC_WINDOWS_ARCH x64)
    else()
        set(CLOCKSYNC_WINDOWS_ARCH x86)
    endif()
    # UTF-8 with a byte-order mark and CRLF line ends.
    string(ASCII 239 187 191 utf8_bom)
    file(READ packaging/windows/README.txt.in readme)
    file(CONFIGURE OUTPUT README.txt CONTENT "${utf8_bom}${readme}" @ONLY NEWLINE_STYLE CRLF)
    configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
    install(TARGETS clocksync RUNTIME DESTINATION .)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
            DESTINATION .)
    return()
endif()

# On the manual pages a wait is tied to its unit, so that no line ends between the two: by a space
# of fixed width (\ ) on the English page, whose lines are adjusted and may run over on a narrow
# terminal, by a tie (\~) on the Chinese one, whose lines are left-aligned.
foreach(wait CLOCKSYNC_REPLY_WAIT CLOCKSYNC_RUN_WAIT)
    string(REPLACE " " "\\ " ${wait} "${${wait}}")
endforeach()
foreach(wait CLOCKSYNC_REPLY_WAIT_ZH CLOCKSYNC_RUN_WAIT_ZH)
    string(REPLACE " " "\\~" ${wait} "${${wait}}")
endforeach()
configure_file(doc/clocksync.8.in clocksync.8 @ONLY)
configure_file(doc/clocksync.zh_CN.8.in clocksync.zh_CN.8 @ONLY)
install(TARGETS clocksync RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/clocksync.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# man finds this one for a Chinese locale (zh_CN.UTF-8, zh_CN, zh), under the same name.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/clocksync.zh_CN.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man8 RENAME clocksync.8)
install(FILES README.md README.zh-CN.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
