#!/usr/bin/env bash
# Builds and runs every test. Root is needed for the tests' private network namespaces; the
# tests themselves run without the right to set the clock and never change it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
install_packages cmake make g++ googletest libgtest-dev libgmock-dev util-linux man-db groff-base \
    seccomp  # scmp_sys_resolver: the system call numbers each lookup filter is checked against

# The link checker of the READMEs and docs/ (doc_links), at the versions its lockfile pins, in the
# build tree; Debian's Node.js and npm where this machine has no npm.
command -v npm >/dev/null 2>&1 || install_packages nodejs npm
mkdir -p build/doc-tools
cp tests/doc_links/package.json tests/doc_links/package-lock.json build/doc-tools/
(cd build/doc-tools && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

# Proof suite: NTP peers, valgrind and clang from Debian; the clock is watched from here on.
. scripts/proof.sh
install_packages_without_starting_services chrony toybox valgrind clang libclang-rt-dev
watch_the_clock
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The benchmark with few runs, to keep its script working: it asserts nothing about speed, and
# fails only when a tool cannot be run or measured.
BENCH_ITERATIONS=2 bench/run.sh

# The release as users get it. The native build checks it with Debian's tools (hardening-check,
# lintian, piuparts, reprotest, diffoscope), has autopkgtest install the package and run the
# end-to-end suites against it (what they depend on is installed above), runs the .exe from the zip
# end to end under Wine, and signs a copy of the release with throwaway keys (osslsigncode with a
# key file and a SoftHSM token, gpg).
install_packages unzip devscripts lintian reprotest diffoscope-minimal disorderfs faketime \
    locales-all osslsigncode libengine-pkcs11-openssl softhsm2 gnutls-bin gnupg openssl zip python3 \
    python3-asn1crypto debhelper autopkgtest piuparts debootstrap
scripts/release.sh
rm -rf build/released-exe
unzip -q dist/clocksync-*-windows-x64.zip clocksync.exe -d build/released-exe

# The ARM packages' programs run end to end under qemu-user, called explicitly, with the clock
# interposer and the Landlock probe cross-built for their processors.
install_packages qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
cmake --workflow --preset arm64-test-support
cmake --workflow --preset armhf-test-support

# The Windows program: cross-built with its unit and platform tests, which run under Wine.
install_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 tzdata
cmake --workflow --preset windows
cmake --preset release -DCLOCKSYNC_WINDOWS_EXE="$PWD/build/released-exe/clocksync.exe" \
    -DCLOCKSYNC_RELEASE_DIR="$PWD/dist" >/dev/null

cmake --workflow --preset release

# Proof suite: every test again with ASan and UBSan, then a minute of fuzzing.
cmake --workflow --preset asan
cmake --workflow --preset fuzz
