#!/usr/bin/env bash
# `cmake --install` with an arbitrary prefix puts the program, its manual pages (English, and
# Chinese where man looks for a Chinese locale's) and its documents where a system expects them,
# and nothing else.
#   install_layout.sh BUILD_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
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
./share/doc/clocksync/README.zh-CN.md
./share/man/man8/clocksync.8
./share/man/zh_CN/man8/clocksync.8"
[ "$found" = "$expected" ] || fail "installed files:
$found
expected:
$expected"
[ -x "$prefix/sbin/clocksync" ] || fail "sbin/clocksync is not executable"
for man in man8 zh_CN/man8; do
    grep -m 1 '^\.TH' "$prefix/share/man/$man/clocksync.8" | grep -q '^\.TH CLOCKSYNC 8 ' ||
        fail "the manual page in $man has no .TH line for section 8"
done
grep -qx '\.SH NAME' "$prefix/share/man/man8/clocksync.8" || fail "man8 holds no English page"
grep -qx '\.SH 名称' "$prefix/share/man/zh_CN/man8/clocksync.8" || fail "zh_CN/man8 holds no Chinese page"
echo "cmake --install lays out $prefix as expected"
