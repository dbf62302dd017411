# Hardening for every build. The program runs with the right to set the clock and reads what
# the network sends it.
if(WIN32)
    # Stack canaries; ASLR and DEP stated explicitly rather than left to the linker's defaults, and
    # a 64-bit program's ASLR over its whole address space. The canary and its failure handler are
    # the program's own (src/platform/windows/stack_protector.cpp): the protector's option is not
    # given to the linker, which would add GCC's libssp, whose set-up imports CryptoAPI functions
    # that Windows 7 forwards to a DLL searched for beside the .exe.
    add_compile_options(-fstack-protector-strong)
    add_link_options(-Wl,--dynamicbase -Wl,--nxcompat)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        add_link_options(-Wl,--high-entropy-va)
    else()
        # A 32-bit program without a SafeSEH table: marked as registering no exception handler of
        # its own, so that Windows calls none in it, and an SEH record overwritten on the stack
        # cannot go round the stack protector. It holds for everything linked in: the i686 posix
        # toolchain unwinds C++ exceptions with DWARF tables, and no code sets up an SEH frame.
        add_link_options(-Wl,--no-seh)
    endif()
    return()
endif()

# What Debian's own packages get from dpkg-buildflags with hardening=+all.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
# Control-flow protection as Debian gives each processor: Intel's CET marks on x86-64, pointer
# authentication and branch targets on 64-bit ARM; 32-bit ARM has none. The target is asked of the
# compiler, as for armhf's time_t in CMakeLists.txt: the processor CMake names is the kernel's.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#ifndef __x86_64__\n#error\n#endif\nint main() {}"
                          CLOCKSYNC_TARGET_IS_X86_64)
check_cxx_source_compiles("#ifndef __aarch64__\n#error\n#endif\nint main() {}"
                          CLOCKSYNC_TARGET_IS_AARCH64)
set(control_flow_protection "")
if(CLOCKSYNC_TARGET_IS_X86_64)
    set(control_flow_protection -fcf-protection)
elseif(CLOCKSYNC_TARGET_IS_AARCH64)
    set(control_flow_protection -mbranch-protection=standard)
endif()
add_compile_options(-fstack-protector-strong -fstack-clash-protection ${control_flow_protection}
                    -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)
# Fortified calls need optimisation, and the sanitizers replace them with checks of their own. A
# build of type None (Debian's) takes its optimisation from the builder's flags, and fortification
# with it: dpkg-buildflags gives -D_FORTIFY_SOURCE=2 with -O2, and neither under noopt.
if(NOT CLOCKSYNC_SANITIZE AND NOT CLOCKSYNC_FUZZ)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
