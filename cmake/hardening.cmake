# Hardening for every build. The program runs with the right to set the clock and reads what
# the network sends it.
if(WIN32)
    # Stack canaries, with the runtime linked into the .exe; ASLR (64-bit) and DEP stated
    # explicitly rather than left to the linker's defaults.
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong
                     -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
    return()
endif()

# What Debian's own packages get from dpkg-buildflags with hardening=+all.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
# Control-flow protection as Debian gives each processor: Intel's CET marks on x86-64, pointer
# authentication and branch targets on 64-bit ARM; 32-bit ARM has none.
set(control_flow_protection "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(control_flow_protection -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(control_flow_protection -mbranch-protection=standard)
endif()
add_compile_options(-fstack-protector-strong -fstack-clash-protection ${control_flow_protection}
                    -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)
# Fortified calls need optimisation, and the sanitizers replace them with checks of their own.
if(NOT CLOCKSYNC_SANITIZE AND NOT CLOCKSYNC_FUZZ)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
