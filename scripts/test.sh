#!/usr/bin/env bash
# Builds and runs every test. Root is needed for the tests' private network namespaces; the
# tests themselves run without the right to set the clock and never change it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
install_packages cmake make g++ googletest libgtest-dev libgmock-dev util-linux

# Proof suite: NTP peers, valgrind and clang from Debian; the clock is watched from here on.
. scripts/proof.sh
install_packages_without_starting_services chrony toybox valgrind clang libclang-rt-dev
watch_the_clock
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The benchmark with few runs, to keep its script working: it asserts nothing about speed, and
# fails only when a tool cannot be run or measured.
BENCH_ITERATIONS=2 bench/run.sh

# The Windows program: cross-built, its unit and platform tests run under Wine, and the .exe
# handed to the native build, which runs it end to end under Wine.
install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 tzdata
cmake --workflow --preset windows
cmake --preset release -DCLOCKSYNC_WINDOWS_EXE="$PWD/build/windows/clocksync.exe" >/dev/null

cmake --workflow --preset release

# Proof suite: every test again with ASan and UBSan, then a minute of fuzzing.
cmake --workflow --preset asan
cmake --workflow --preset fuzz
