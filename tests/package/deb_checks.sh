#!/bin/sh
# The Debian package as Debian's own checkers see it: the binary hardened like a distribution's
# (hardening-check), no error from lintian, and the fields and files a package of section admin
# has.
#   deb_checks.sh DEB
set -eu
. "$(dirname "$0")/lib.sh"
require_tools dpkg-deb hardening-check lintian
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
dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' || fail "Depends does not name libc6"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$work/usr/share/doc/clocksync/copyright" || fail "the copyright file is not machine-readable"
for file in usr/share/doc/clocksync/changelog.gz usr/share/man/man8/clocksync.8.gz; do
    [ -f "$work/$file" ] || fail "no $file"
done

# Run as root, lintian says it would rather not, and goes on. Errors fail; the rest is shown.
status=0
report=$(lintian --fail-on error --display-info "$deb" 2>&1) || status=$?
printf '%s\n' "$report" | grep -v 'running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports an error"
echo "$deb: hardened, and lintian reports no error"
