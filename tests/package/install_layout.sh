#!/bin/sh
# `cmake --install` with an arbitrary prefix puts the program, its manual page and its documents
# where a system expects them, and nothing else.
#   install_layout.sh BUILD_DIR
set -eu
. "$(dirname "$0")/lib.sh"
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/some/prefix

"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >/dev/null
found=$(cd "$prefix" && find . -type f | LC_ALL=C sort)
expected="./sbin/clocksync
./share/doc/clocksync/LICENSE
./share/doc/clocksync/README.md
./share/man/man8/clocksync.8"
[ "$found" = "$expected" ] || fail "installed files:
$found
expected:
$expected"
[ -x "$prefix/sbin/clocksync" ] || fail "sbin/clocksync is not executable"
head -n 3 "$prefix/share/man/man8/clocksync.8" | grep -q '^\.TH CLOCKSYNC 8 ' ||
    fail "the manual page has no .TH line for section 8"
echo "cmake --install lays out $prefix as expected"
