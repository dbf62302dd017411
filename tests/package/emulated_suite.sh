#!/usr/bin/env bash
# One end-to-end suite against the program of a Debian package built for another processor (arm64,
# armhf), run under Debian's qemu-user, called explicitly with the cross C library's folder: no
# binfmt registration is needed. The clock interposer that the suite preloads, the hosts module it
# gives the name service and the Landlock probe it runs are built for that processor too (the
# <arch>-test-support preset). The suite runs in a namespace of its own, without the right to set
# the clock, as against the native program.
#   emulated_suite.sh ARCH DEB TEST_SUPPORT_BUILD SUITE
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
arch=$1
deb=$2
support=$3/tests
suite=$4
case $arch in
arm64) qemu=qemu-aarch64-static triplet=aarch64-linux-gnu machine=AArch64 ;;
armhf) qemu=qemu-arm-static triplet=arm-linux-gnueabihf machine=ARM ;;
*) fail "no emulator known for $arch" ;;
esac
require_tools dpkg-deb readelf setpriv "$qemu"
for file in "$deb" "$support/fake_clock.so" "$support/libnss_probe.so.2" "$support/landlock_abi" \
    "/usr/$triplet/lib/libc.so.6"; do
    [ -e "$file" ] || cannot_run_here "no $file (scripts/test.sh makes it)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
dpkg-deb -x "$deb" "$work"
program=$work/usr/sbin/clocksync
readelf -h "$program" | grep -q "Machine: *$machine\$" || fail "$program is not built for $arch"

# The guest's loader takes the cross C library, not the multiarch libc6 that the host's ld.so.cache
# lists (installed for dpkg-shlibdeps): under Debian 12's qemu 7.2 a fork in the latter never
# returns in the child, while the same glibc 2.36 of the cross toolchain forks as on a board.
emulator="$(command -v "$qemu") -L /usr/$triplet -E LD_LIBRARY_PATH=/usr/$triplet/lib"
# The rights suite runs its programs traced by the emulator, each into a file of its own, which
# every start's account may write: afterwards the account calls they made must be those that take
# and give 32-bit ids. On 32-bit ARM the calls of the plain names are the old 16-bit ones and the
# ...32 calls the full ones; arm64 has only the plain names, 32-bit.
# The lookup process closes every descriptor it did not make, the emulator's trace file among them,
# and the emulator then writes its trace into whatever the lookup opens next under that number: the
# cases whose name-service modules open pipes and sockets run untraced.
traces=
run_suite() {  # EMULATOR [GTEST_FILTER]
    CLOCKSYNC_PROGRAM=$program \
        CLOCKSYNC_EMULATOR="$1" \
        CLOCKSYNC_FAKE_CLOCK=$support/fake_clock.so \
        CLOCKSYNC_NSS_PROBE=$support/libnss_probe.so.2 \
        CLOCKSYNC_LANDLOCK_ABI=$support/landlock_abi \
        setpriv --inh-caps=-sys_time --bounding-set=-sys_time "$suite" ${2:+"--gtest_filter=$2"} ||
        status=$?
}
echo "== $(basename "$suite") against $(basename "$deb") under $qemu" >&2
status=0
if [ "$(basename "$suite")" = rights_tests ]; then
    traces=$work/traces
    mkdir -m 1777 "$traces"
    module_cases="Attacks/*:Modules/*"
    run_suite "$emulator -d strace -D $traces/%d" "-$module_cases"
    run_suite "$emulator" "$module_cases"
else
    run_suite "$emulator"
fi

if [ -n "$traces" ]; then
    case $arch in
    armhf) expected="getresuid32 setgroups32 setresgid32 setresuid32" ;;
    *) expected="getresuid setgroups setresgid setresuid" ;;
    esac
    made=$(cat "$traces"/* |
        sed -n 's/^[0-9]* \(getresuid\|setresuid\|setresgid\|setgroups\)\(32\)\{0,1\}(.*/\1\2/p' |
        LC_ALL=C sort -u | tr '\n' ' ')
    [ "$made" = "$expected " ] || fail "the account calls made are \"$made\", not \"$expected\""
    echo "the account calls made under $qemu: $expected" >&2
fi
exit $status
