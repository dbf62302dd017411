#!/usr/bin/env bash
# The Debian packages as Debian's own checkers see them: the binary hardened like a distribution's
# (hardening-check) and optimised as dpkg-buildflags says, nothing from lintian, pedantic remarks
# included, on the package, its -dbgsym package or the source package but overrides that give
# their reason, the fields and files a package of section admin has, a description that names the
# server built into the program, a copyright file whose paragraphs name files of the source, its
# binary built for the architecture it names, and debug symbols that belong to that very binary.
# Given dist/, the source package and every architecture's package in it, one after the other.
# The checks run in the release's Debian 12 root (scripts/in-release-root.sh), the suite the
# release is built for and in: its lintian and hardening-check, and the compilers whose libraries
# the packages name, whatever this machine runs (a later Debian's lintian knows a later policy).
#   deb_checks.sh DEB | DIST_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
if [ -z "${CLOCKSYNC_IN_RELEASE_ROOT:-}" ]; then
    exec "$(dirname "$0")/../../scripts/in-release-root.sh" env CLOCKSYNC_IN_RELEASE_ROOT=1 \
        bash "$(realpath "$0")" "$(realpath "$1")"
fi
require_tools dpkg-deb dpkg-query hardening-check lintian readelf

# Run as root, lintian says it would rather not, and goes on. Any remark fails, down to pedantic
# ones, but those overridden (each with its reason, which overrides_have_reasons checks).
lintian_passes() {  # FILE...
    status=0
    report=$(lintian --display-info --pedantic --fail-on error,warning,info,pedantic "$@" 2>&1) ||
        status=$?
    printf '%s\n' "$report" | grep -v 'running with root privileges' || true
    [ "$status" -eq 0 ]
}

# Every lintian override follows a comment that gives its reason.
overrides_have_reasons() {  # DIR: an unpacked source package
    for file in "$1"/debian/*lintian-overrides "$1"/debian/source/lintian-overrides; do
        [ -f "$file" ] || continue
        awk -v f="${file#"$1"/}" '!/^#/ && !/^$/ && prev !~ /^#/ { print f ": no reason for " $0; bad = 1 }
            { prev = $0 } END { exit bad }' "$file" || return 1
    done
}

if [ -d "$1" ]; then
    dsc=$(find "$1" -maxdepth 1 -name '*.dsc')
    [ -n "$dsc" ] || fail "no source package in the folder"
    lintian_passes "$dsc" || fail "lintian has a remark on the source package"
    source=$(mktemp -d)
    trap 'rm -rf "$source"' EXIT
    dpkg-source -x "$dsc" "$source/tree" >/dev/null 2>&1 || fail "dpkg-source cannot unpack $dsc"
    overrides_have_reasons "$source/tree" || fail "a lintian override gives no reason"
    # DEP-5: a Files paragraph names files of the source, never what the build makes.
    sed -n 's/^Files: *//p' "$source/tree/debian/copyright" | tr ' ' '\n' | grep . |
        while read -r pattern; do
            # shellcheck disable=SC2086  # the pattern is a glob over the source tree
            set -- "$source"/tree/$pattern
            [ -e "$1" ] || fail "debian/copyright names $pattern, which is no file of the source"
        done
    echo "$dsc: lintian has no remark but reasoned overrides; the copyright file names source files"
    set -- "$1"/clocksync_*.deb
    [ -f "$1" ] || fail "no Debian package in the folder"
    for deb in "$@"; do
        bash "$0" "$deb" || exit $?
    done
    exit 0
fi
deb=$1
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "clocksync_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
    fail "$deb is not named after its version and architecture"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"

# Control-flow protection is left out: like Debian's own rdate and chronyd, the binary cannot
# carry the mark, which needs every linked object, C runtime start files included, to carry it.
# hardening-check reads any architecture's ELF with readelf; its disassembly (stack clash) knows
# x86 alone, and says "unknown" elsewhere as it does for this program on amd64.
hardening-check --nocfprotection "$work/usr/sbin/clocksync" ||
    fail "hardening-check: the packaged binary lacks a protection"
# On arm64 the program's own functions sign their return addresses (pointer authentication), which
# hardening-check does not look for.
if [ "$arch" = arm64 ]; then
    require_tools aarch64-linux-gnu-objdump
    aarch64-linux-gnu-objdump -d "$work/usr/sbin/clocksync" | grep -qw paciasp ||
        fail "the arm64 binary signs no return address (-mbranch-protection)"
fi

# The machine the binary was built for, as readelf names it; armhf: ARMv7 with the hard-float
# calling convention.
case $arch in
amd64) machine="Advanced Micro Devices X86-64" compiler=g++ ;;
arm64) machine="AArch64" compiler=aarch64-linux-gnu-g++ ;;
armhf) machine="ARM" compiler=arm-linux-gnueabihf-g++ ;;
*) fail "no such architecture is released: $arch" ;;
esac
header=$(readelf -h "$work/usr/sbin/clocksync")
printf '%s\n' "$header" | grep -q "Machine: *$machine\$" || fail "the binary is not built for $arch"
if [ "$arch" = armhf ]; then
    printf '%s\n' "$header" | grep -q "hard-float ABI" || fail "the binary is not hard-float"
    readelf -A "$work/usr/sbin/clocksync" | grep -q "Tag_CPU_arch: v7" || fail "the binary is not ARMv7"
fi

for field in "Section: admin" "Priority: optional"; do
    dpkg-deb -f "$deb" | grep -qxF "$field" || fail "the control file has no \"$field\""
done
# The C library is its only library: the C++ and GCC runtimes are linked in, and the field Debian
# tracks statically built code with names the source and version of the runtime of that
# architecture's compiler. adduser makes the program's own account, in the maintainer scripts.
depends=$(dpkg-deb -f "$deb" Depends)
printf '%s\n' "$depends" | grep -qx 'adduser, libc6 (>= [0-9.]*)' ||
    fail "Depends is \"$depends\", not adduser and the C library alone"
for script in postinst postrm; do
    dpkg-deb --info "$deb" "$script" | head -1 | grep -qx '#!/bin/sh' || fail "no $script"
done
require_tools "$compiler"
libstdcxx=$(realpath "$("$compiler" -print-file-name=libstdc++.a)")
runtime=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
    "$(dpkg-query -S "$libstdcxx" | sed 's/:.*//')")
[ "$(dpkg-deb -f "$deb" Static-Built-Using)" = "$runtime" ] ||
    fail "Static-Built-Using is \"$(dpkg-deb -f "$deb" Static-Built-Using)\", not \"$runtime\""
copyright=$work/usr/share/doc/clocksync/copyright
grep -q "^License: GPL-3+ with GCC-exception-3.1 exception" "$copyright" &&
    grep -q "^Comment: .*/usr/sbin/clocksync" "$copyright" &&
    grep -q "libstdc++" "$copyright" ||
    fail "the copyright file does not say that the program carries the GCC runtime, and its license"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/usr/share/doc/clocksync/copyright" || fail "the copyright file is not machine-readable"
for file in usr/share/doc/clocksync/changelog.gz usr/share/man/man8/clocksync.8.gz \
    usr/share/man/zh_CN/man8/clocksync.8.gz; do
    [ -f "$work/$file" ] || fail "no $file"
done

# A user reading apt show learns whom the program asks, the server built into it (a string of
# the binary), that this server is a third party's and cannot be changed, and what it prints.
description=$(dpkg-deb -f "$deb" Description)
server=$(printf '%s\n' "$description" | sed -n '1s/.* from \([a-z0-9.-]*\) (SNTP)$/\1/p')
[ -n "$server" ] || fail "the synopsis names no server: $(printf '%s\n' "$description" | head -1)"
LC_ALL=C grep -qaF "$server" "$work/usr/sbin/clocksync" ||
    fail "the description names $server, which is not built into the program"
for fact in "third party" "cannot be changed" "fixed Simplified Chinese" \
    "has already been set"; do
    printf '%s\n' "$description" | tr '\n' ' ' | sed 's/  */ /g' | grep -qF "$fact" ||
        fail "the description does not say \"$fact\""
done

# The debug symbols beside it, as dh_strip split them off: the file named after the binary's build
# ID, with that same ID, which the binary names as its debug link; through it an address of the
# binary reads as a function and a line of the source, as a crash on a board is read.
version=$(dpkg-deb -f "$deb" Version)
dbgsym=$(dirname "$deb")/clocksync-dbgsym_${version}_$arch.deb
[ -f "$dbgsym" ] || fail "no $(basename "$dbgsym") beside $deb"
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'; }
id=$(build_id "$work/usr/sbin/clocksync")
[ -n "$id" ] || fail "the packaged binary has no build ID"
if readelf -SW "$work/usr/sbin/clocksync" | grep -qE ' \.(symtab|debug_info) '; then
    fail "the packaged binary is not stripped"
fi
mkdir "$work/dbgsym"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
debug=usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
[ -f "$work/dbgsym/$debug" ] || fail "$(basename "$dbgsym") has no /$debug: $(dpkg-deb -c "$dbgsym")"
[ "$(build_id "$work/dbgsym/$debug")" = "$id" ] || fail "/$debug has another build ID"
[ "$(dpkg-deb -f "$dbgsym" Build-Ids)" = "$id" ] || fail "$(basename "$dbgsym") names other build IDs"
[ "$(dpkg-deb -f "$dbgsym" Depends)" = "clocksync (= $version)" ] ||
    fail "$(basename "$dbgsym") does not depend on this very clocksync"
readelf -p .gnu_debuglink "$work/usr/sbin/clocksync" 2>/dev/null | grep -qF "${id#??}.debug" ||
    fail "the binary does not name its debug file"
addr2line=$(printf '%s\n' "$compiler" | sed 's/g++$/addr2line/')
require_tools "$addr2line"
main=$(readelf -sW "$work/dbgsym/$debug" 2>/dev/null | awk '$4 == "FUNC" && $8 == "main" { print $2 }')
[ -n "$main" ] || fail "the debug symbols have no main"
where=$("$addr2line" -f -e "$work/dbgsym/$debug" "0x$main" | paste -sd' ')
printf '%s\n' "$where" | grep -qE '^main .*src/app/main\.cpp:[0-9]+$' ||
    fail "main's address reads as \"$where\", not main in src/app/main.cpp"

# Optimised as dpkg-buildflags says (-O2), by nothing after it: the debug symbols record each
# compilation unit's options. Those of the program's own sources, not of the C runtime.
producers=$(readelf --debug-dump=info "$work/dbgsym/$debug" 2>/dev/null |
    sed -n 's/.*DW_AT_producer *: *\(([^)]*): \)\?//p' | grep 'GNU C++' | sort -u)
[ -n "$producers" ] || fail "the debug symbols record no compile options"
printf '%s\n' "$producers" | while read -r producer; do
    last=$(printf '%s\n' "$producer" | tr ' ' '\n' | grep -E '^-O' | tail -n 1)
    [ "$last" = -O2 ] || fail "compiled with $last last, not dpkg-buildflags' -O2: $producer"
done

lintian_passes "$deb" "$dbgsym" || fail "lintian has a remark on the packages"
echo "$deb: built for $arch, hardened, optimised as Debian's flags say, its description and copyright file tell what it is, its debug symbols match (build ID $id), and lintian has no remark but reasoned overrides"
