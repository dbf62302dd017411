#!/usr/bin/env bash
# What CMakeLists.txt and cmake/hardening.cmake decide from the processor follows the compiler's
# target, not the processor CMake names, which is the kernel's (aarch64 for a native armhf build on
# a 64-bit ARM kernel): configured with each of Debian's compilers and a processor name that
# contradicts it, the program gets the 64-bit time_t of 32-bit ARM and the control-flow protection
# of its own target alone.
#   target_flags.sh SOURCE_DIR
set -euo pipefail
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
require_tools cmake g++ arm-linux-gnueabihf-g++ aarch64-linux-gnu-g++
source=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# COMPILER PROCESSOR EXPECTED_FLAGS ABSENT_FLAGS: the program's compile options hold every one of
# EXPECTED_FLAGS and none of ABSENT_FLAGS.
check() {
    build=$work/$(basename "$1")-$2
    status=0
    cmake -S "$source" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_SYSTEM_NAME=Linux \
        -DCMAKE_SYSTEM_PROCESSOR="$2" -DCMAKE_CXX_COMPILER="$1" >"$build.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { cat "$build.log" >&2; fail "cannot configure with $1"; }
    flags=$(grep -hE '^CXX_(DEFINES|FLAGS) =' "$build/CMakeFiles/clocksync_core.dir/flags.make" |
        tr ' ' '\n')
    for flag in $3; do
        printf '%s\n' "$flags" | grep -qxF -- "$flag" ||
            fail "$1 with CMAKE_SYSTEM_PROCESSOR=$2: no $flag"
    done
    for flag in $4; do
        ! printf '%s\n' "$flags" | grep -qxF -- "$flag" ||
            fail "$1 with CMAKE_SYSTEM_PROCESSOR=$2: $flag, which is not for its target"
    done
    echo "$1 with CMAKE_SYSTEM_PROCESSOR=$2: ${3:-nothing of the others}"
}

time64="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
check arm-linux-gnueabihf-g++ aarch64 "$time64" "-fcf-protection -mbranch-protection=standard"
check aarch64-linux-gnu-g++ armv7l "-mbranch-protection=standard" "$time64 -fcf-protection"
check g++ aarch64 "-fcf-protection" "$time64 -mbranch-protection=standard"
