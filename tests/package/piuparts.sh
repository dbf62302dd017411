#!/bin/sh
# The package as Debian's install, remove and purge tester sees it: piuparts installs it into a
# minimal Debian 12 chroot, removes and purges it, and fails on anything left behind or changed
# outside the package, and on any error of its maintainer scripts. The chroot comes from the Debian
# archive that this machine's apt already uses; its base is kept in CACHE_DIR for the next run.
#   piuparts.sh DEB CACHE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
require_tools piuparts debootstrap
[ "$(id -u)" -eq 0 ] || cannot_run_here "piuparts needs root for its chroot"
deb=$(realpath "$1")
cache=$2
suite=bookworm

# The first archive in apt's sources that serves Debian 12's main component, in either format:
# one-line (deb URI SUITE COMPONENT...) or deb822 (URIs:, Suites:, Components: in one stanza).
archive=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk -v s="$suite" '$1 == "deb" { for (i = 4; i <= NF; i++) if ($i == "main" && $3 == s) { print $2; exit } }')
if [ -z "$archive" ]; then
    archive=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v s="$suite" '
        function check() { if (uri != "" && suites ~ "(^| )" s "( |$)" && components ~ /(^| )main( |$)/) { print uri; exit } }
        /^[ \t]*$/ { check(); uri = suites = components = ""; next }
        /^URIs:/ { uri = $2 } /^Suites:/ { $1 = ""; suites = $0 " " } /^Components:/ { $1 = ""; components = $0 " " }
        END { check() }')
fi
case $archive in
http://* | https://*) ;;
*) cannot_run_here "apt's sources name no Debian archive of $suite main to make a chroot from" ;;
esac

mkdir -p "$cache"
base=$cache/$suite.tar.gz
if [ -f "$base" ]; then
    chroot_from=--basetgz=$base
else
    chroot_from=--save=$base
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
piuparts --no-upgrade-test --distribution="$suite" --mirror="$archive main" "$chroot_from" \
    --log-file="$log" "$deb" >/dev/null 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    fail "piuparts (exit status $status) on $(basename "$deb")"
fi
grep -E 'PASS:' "$log" | tail -n 1
echo "piuparts: $(basename "$deb") installs, removes and purges cleanly in a minimal Debian 12"
