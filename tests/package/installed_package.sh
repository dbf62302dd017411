#!/bin/sh
# The Debian package as a user has it, tested as Debian's CI tests a package. The previous version
# (the same source, built here with a lower version) is installed first; then autopkgtest, on this
# machine (its null runner), upgrades it to this one with apt and runs the source package's
# debian/tests, the end-to-end and memory suites built from that source against the installed
# /usr/sbin/clocksync (each in a namespace of its own, without the right to set the clock). The
# upgrade kept the program's account, with its ids; man finds its page (the Chinese one for a
# Chinese locale), and a purge leaves none of its files and no account behind. An account of the
# same name that is no system account stops the installation with a message that says what to do.
# The packages for the other architectures, which cannot be installed here, are held against it by
# their contents and fields.
#   installed_package.sh DSC DEB
set -eu
. "$(dirname "$0")/lib.sh"
require_tools apt-get autopkgtest dpkg dpkg-buildpackage dpkg-source man useradd userdel
# man takes the page of the language that the locale of its messages names, once that locale exists.
locale -a | grep -qix 'zh_CN\.utf-\?8' ||
    cannot_run_here "no zh_CN.UTF-8 locale here (locales-all, which scripts/test.sh installs)"
dsc=$(realpath "$1")
deb=$(realpath "$2")
sh "$(dirname "$0")/foreign_packages.sh" "$deb"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if installed clocksync; then
    fail "clocksync is installed already; this check installs and purges it itself"
fi
if getent passwd _clocksync >/dev/null || getent group _clocksync >/dev/null; then
    fail "an account or group _clocksync exists already; this check makes and removes it itself"
fi
work=$(mktemp -d)
export DEBIAN_FRONTEND=noninteractive
# Another install under way on this machine is waited for, as the scripts do.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
purge() {
    apt_get purge -y -qq clocksync >/dev/null 2>&1 || true
    userdel _clocksync >/dev/null 2>&1 || true
    groupdel _clocksync >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap purge EXIT

# What the tests depend on is installed beforehand (scripts/test.sh), never by autopkgtest here:
# chrony's package would start chronyd, which steers this machine's clock.
dpkg-source -x "$dsc" "$work/source" >/dev/null 2>&1 || fail "dpkg-source cannot unpack $dsc"
depends=$(awk '/^#/ { next } /^Depends:/ { on = 1; sub(/^Depends:/, "") } /^[^ ]/ && !/^Depends:/ { on = 0 }
    on { gsub(/,/, " "); print }' "$work/source/debian/tests/control" | tr ' ' '\n' | grep -vx '@' |
    grep . || true)
[ -n "$depends" ] || fail "debian/tests/control names no test dependency"
for package in $depends; do
    installed "$package" || cannot_run_here "$package is not installed (scripts/test.sh installs it)"
done

# The previous version: this source with a lower version, built without its tests.
version=$(dpkg-deb -f "$deb" Version)
previous=$version~previous
arch=$(dpkg-deb -f "$deb" Architecture)
sed -i "1s/($version)/($previous)/" "$work/source/debian/changelog"
(cd "$work/source" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -b -us -uc -Pnocheck) \
    >"$work/previous.log" 2>&1 || { tail -n 30 "$work/previous.log" >&2; fail "cannot build $previous"; }
apt_get install -y -qq "$work/clocksync_${previous}_$arch.deb" >/dev/null ||
    fail "apt cannot install clocksync $previous"
account_before=$(getent passwd _clocksync) || fail "clocksync $previous made no account _clocksync"
group_before=$(getent group _clocksync) || fail "clocksync $previous made no group _clocksync"

status=0
autopkgtest --no-built-binaries --output-dir "$work/results" "$dsc" "$deb" -- null \
    >"$work/autopkgtest.log" 2>&1 || status=$?
cat "$work/autopkgtest.log" >&2
[ "$status" -eq 0 ] && grep -qE '^end-to-end +PASS' "$work/results/summary" &&
    grep -qE '^memory +PASS' "$work/results/summary" ||
    fail "autopkgtest (exit status $status): $(cat "$work/results/summary" 2>/dev/null)"
grep -E '^== |^\[  PASSED  \]' "$work/autopkgtest.log"
[ "$(dpkg-query -W -f='${Version}' clocksync)" = "$version" ] ||
    fail "autopkgtest did not upgrade clocksync $previous to $version"
[ "$(getent passwd _clocksync)" = "$account_before" ] &&
    [ "$(getent group _clocksync)" = "$group_before" ] ||
    fail "the upgrade changed the account: $account_before → $(getent passwd _clocksync)"
echo "the upgrade from $previous kept the account ($account_before)"

installed clocksync || fail "autopkgtest did not install clocksync"
installed=$(dpkg-query -L clocksync)
[ "$(command -v clocksync)" = /usr/sbin/clocksync ] || fail "clocksync is not /usr/sbin/clocksync"
# The program's own account: a system account of its own group, without a home or a shell.
account=$(getent passwd _clocksync) || fail "the package made no account _clocksync"
uid=$(printf '%s\n' "$account" | cut -d: -f3)
gid=$(getent group _clocksync | cut -d: -f3)
[ -n "$gid" ] || fail "the package made no group _clocksync"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "_clocksync is no system account: $account"
[ "$account" = "_clocksync:x:$uid:$gid::/nonexistent:/usr/sbin/nologin" ] ||
    fail "_clocksync is not as the package makes it: $account"
[ "$(man -w clocksync)" = /usr/share/man/man8/clocksync.8.gz ] || fail "man does not find the page"
in_chinese() { env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=zh_CN.UTF-8 "$@"; }
[ "$(in_chinese man -w clocksync)" = /usr/share/man/zh_CN/man8/clocksync.8.gz ] ||
    fail "man does not find the Chinese page for LANG=zh_CN.UTF-8"
in_chinese MANWIDTH=80 man clocksync 2>/dev/null | grep -qx '名称' ||
    fail "LANG=zh_CN.UTF-8 man clocksync does not show the Chinese page"

apt_get purge -y -qq clocksync >/dev/null || fail "apt cannot purge clocksync"
if dpkg-query -W -f='${Status}' clocksync 2>/dev/null | grep -q "installed"; then
    fail "clocksync is still installed after the purge"
fi
getent passwd _clocksync >/dev/null && fail "the purge left the account _clocksync"
getent group _clocksync >/dev/null && fail "the purge left the group _clocksync"
# Every file is gone; a folder stays only while another package owns it.
printf '%s\n' "$installed" | grep -vx '/\.' | while read -r path; do
    if [ -d "$path" ]; then
        dpkg-query -S "$path" >/dev/null 2>&1 || fail "the purge left $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "the purge left $path"
    fi
done

# An account of the program's name that someone else made, no system account: the installation
# stops in the postinst, saying what to do, and goes on once that is done.
useradd --no-create-home --shell /usr/sbin/nologin --user-group _clocksync
status=0
dpkg -i "$deb" >"$work/foreign-account.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "clocksync installs beside an account _clocksync that is no system account"
grep -q 'then finish the installation' "$work/foreign-account.log" &&
    grep -qF 'dpkg --configure clocksync' "$work/foreign-account.log" ||
    fail "the failed postinst does not say what to do: $(cat "$work/foreign-account.log")"
userdel _clocksync
dpkg --configure clocksync >/dev/null || fail "dpkg --configure fails once the account is gone"
getent passwd _clocksync | grep -q ':/nonexistent:/usr/sbin/nologin$' ||
    fail "dpkg --configure made no system account: $(getent passwd _clocksync)"
apt_get purge -y -qq clocksync >/dev/null || fail "apt cannot purge clocksync"
echo "an account _clocksync of someone else's stops the installation with what to do"

echo "autopkgtest passed against the upgraded package, man found its page, and a purge left no trace"
