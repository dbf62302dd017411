#!/bin/sh
# The Debian package as Debian's own checkers see it: the binary hardened like a distribution's
# (hardening-check), no error from lintian, and the fields and files a package of section admin
# has.
#   deb_checks.sh DEB
set -eu
. "$(dirname "$0")/lib.sh"
require_tools dpkg-deb dpkg-query g++ hardening-check lintian
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"

# Control-flow protection is left out: like Debian's own rdate and chronyd, the binary cannot
# carry the mark, which needs every linked object, C runtime start files included, to carry it.
hardening-check --nocfprotection "$work/usr/sbin/clocksync" ||
    fail "hardening-check: the packaged binary lacks a protection"

for field in "Section: admin" "Priority: optional" "Architecture: amd64"; do
    dpkg-deb -f "$deb" | grep -qxF "$field" || fail "the control file has no \"$field\""
done
# The C library is its only dependency: the C++ and GCC runtimes are linked in, and the field
# Debian tracks statically built code with names the source and version of the compiler's own.
depends=$(dpkg-deb -f "$deb" Depends)
printf '%s\n' "$depends" | grep -qx 'libc6 (>= [0-9.]*)' ||
    fail "Depends is \"$depends\", not the C library alone"
libstdcxx=$(realpath "$(g++ -print-file-name=libstdc++.a)")
runtime=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' \
    "$(dpkg-query -S "$libstdcxx" | sed 's/:.*//')")
[ "$(dpkg-deb -f "$deb" Static-Built-Using)" = "$runtime" ] ||
    fail "Static-Built-Using is \"$(dpkg-deb -f "$deb" Static-Built-Using)\", not \"$runtime\""
grep -q "^License: Expat and GPL-3+ with GCC-exception-3.1 exception" \
    "$work/usr/share/doc/clocksync/copyright" ||
    fail "the copyright file does not cover the GCC runtime linked in"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/usr/share/doc/clocksync/copyright" || fail "the copyright file is not machine-readable"
for file in usr/share/doc/clocksync/changelog.gz usr/share/man/man8/clocksync.8.gz; do
    [ -f "$work/$file" ] || fail "no $file"
done

# Run as root, lintian says it would rather not, and goes on. Errors and warnings fail; the rest
# is shown.
status=0
report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
printf '%s\n' "$report" | grep -v 'running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports an error or a warning"
echo "$deb: hardened, and lintian reports no error or warning"
