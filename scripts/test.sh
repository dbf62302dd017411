#!/usr/bin/env bash
# Builds and runs every test. Root is needed for the tests' private network namespaces; the
# tests themselves run without the right to set the clock and never change it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"
# The machine as this run found it, which it must leave so: checked however the run ends.
note_the_machine
at_exit check_the_machine
# Every package of the run, installed (and so upgraded, where apt must) at once, before the first
# build, with no service started (chrony): the list is scripts/test-packages.txt. Debian's Node.js
# and npm where this machine has no npm, for the link checker below.
mapfile -t packages < <(listed_packages scripts/test-packages.txt scripts/run-packages.txt)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
install_all_packages "${packages[@]}"
# The release's Debian 12 root, where scripts/release.sh builds, and the package checks hold the
# release against it: one for the whole run (scripts/in-release-root.sh). A signer who is not root
# rebuilds in it too (signed_release): where other users cannot reach the build folder (a clone in
# /root), it is made in a folder of this run's own that they can, removed when the run ends.
mkdir -p build
CLOCKSYNC_RELEASE_ROOT=$PWD/build/release-root
if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$PWD/build" 2>/dev/null; then
    CLOCKSYNC_RELEASE_ROOT=$(mktemp -d /var/tmp/clocksync-release-root.XXXXXX)
    chmod 755 "$CLOCKSYNC_RELEASE_ROOT"
    at_exit "rm -rf '$CLOCKSYNC_RELEASE_ROOT'"
fi
export CLOCKSYNC_RELEASE_ROOT

# The link checker of the READMEs and docs/ (doc_links), at the versions its lockfile pins, in the
# build tree.
mkdir -p build/doc-tools
cp tests/doc_links/package.json tests/doc_links/package-lock.json build/doc-tools/
(cd build/doc-tools && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

# Proof suite: NTP peers, valgrind and clang from Debian; the clock is watched from here on.
. scripts/proof.sh
watch_the_clock
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The benchmark with few runs, to keep its script working: it asserts nothing about speed, and
# fails only when a tool cannot be run or measured. Most of its time it waits (for replies that
# never come, on purpose), so it runs beside the builds below, which it shares nothing with.
BENCH_ITERATIONS=2 in_background benchmark 900 bench/run.sh

# The release as users get it, built in its own Debian 12 root (scripts/release.sh; mmdebstrap
# makes the root the first time, mostly waiting on the archive), beside the builds below: it works
# in build/release-work, build/windows-app, build/windows-x86-app and dist/ alone. The native build
# checks it with Debian's tools (hardening-check, lintian, piuparts, reprotest, diffoscope), has
# autopkgtest install the package and run the end-to-end suites against it in a Debian root of the
# build folder's own (mmdebstrap makes it once; nothing of the package reaches this machine), runs
# each .exe from its zip (x64 and x86) end to end under Wine, and signs a copy of the release with
# throwaway keys (osslsigncode with a key file and a SoftHSM token, gpg).
in_background release 1800 scripts/release.sh

# The ARM packages' programs run end to end under qemu-user, called explicitly, with the clock
# interposer and the Landlock probe cross-built for their processors.
cmake --workflow --preset arm64-test-support
cmake --workflow --preset armhf-test-support

# The Windows programs: each cross-built with its unit and platform tests, which run under Wine,
# the 64-bit one under 64-bit Wine, the 32-bit one under 32-bit Wine (Debian's wine32, of the i386
# architecture).
cmake --workflow --preset windows
# 32-bit Wine needs a kernel that runs 32-bit x86 programs (IA32 emulation), which some virtual
# machines' kernels lack. There the 32-bit program and its tests are built and its file is checked
# (windows_x86_exe_file_tests), but nothing runs under 32-bit Wine: said here, in every run's log.
x86_under_wine=ON
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    x86_under_wine=OFF
    echo "NOTE: this kernel runs no 32-bit x86 program: the 32-bit clocksync.exe and its tests" \
        "are built and its file checked, but none runs under 32-bit Wine here" >&2
fi
if [ "$x86_under_wine" = ON ]; then
    cmake --workflow --preset windows-x86
else
    cmake --preset windows-x86 >/dev/null
    cmake --build --preset windows-x86
fi

# The native tree, configured with the release's files (read by its tests alone, once the release
# is there), and the proof suite's ASan and fuzzing trees, built while the release is made.
cmake --preset release -DCLOCKSYNC_WINDOWS_EXE="$PWD/build/released-exe-x64/clocksync.exe" \
    -DCLOCKSYNC_WINDOWS_X86_EXE="$PWD/build/released-exe-x86/clocksync.exe" \
    -DCLOCKSYNC_WINDOWS_X86_UNDER_WINE="$x86_under_wine" \
    -DCLOCKSYNC_RELEASE_DIR="$PWD/dist" >/dev/null
cmake --build --preset release
cmake --preset asan >/dev/null
cmake --build --preset asan
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

wait_for release
for arch in "${windows_architectures[@]}"; do
    rm -rf "build/released-exe-$arch"
    unzip -q dist/clocksync-*-windows-$arch.zip clocksync.exe -d "build/released-exe-$arch"
done
ctest --preset release

# Proof suite: every test again with ASan and UBSan, beside a minute of fuzzing (one process, which
# leaves the other core to the ASan cases, most of whose time is waiting).
in_background fuzzing 600 ctest --preset fuzz
ctest --preset asan
wait_for fuzzing
wait_for benchmark
