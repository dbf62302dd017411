#!/usr/bin/env bash
# Builds and runs every test. Root is needed for the tests' private network namespaces; the
# tests themselves run without the right to set the clock and never change it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
install_packages cmake make g++ googletest libgtest-dev libgmock-dev util-linux

# The Windows program: cross-built, its unit and platform tests run under Wine, and the .exe
# handed to the native build, which runs it end to end under Wine.
install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 tzdata
cmake --workflow --preset windows
cmake --preset release -DCLOCKSYNC_WINDOWS_EXE="$PWD/build/windows/clocksync.exe" >/dev/null

cmake --workflow --preset release
