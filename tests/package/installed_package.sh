#!/bin/sh
# The Debian package as a user has it: apt installs it and makes the program's account, the
# installed /usr/sbin/clocksync passes the end-to-end suites (each in a namespace of its own,
# without the right to set the clock), man finds its page, and a purge leaves none of its files
# and no account behind. The packages for the other architectures, which cannot be installed here,
# are held against it by their contents and fields.
#   installed_package.sh DEB END_TO_END_TEST_PROGRAM...
set -eu
. "$(dirname "$0")/lib.sh"
require_tools apt-get dpkg man setpriv
deb=$(realpath "$1")
shift
sh "$(dirname "$0")/foreign_packages.sh" "$deb"
if dpkg-query -W -f='${Status}' clocksync 2>/dev/null | grep -q "install ok installed"; then
    fail "clocksync is installed already; this check installs and purges it itself"
fi

export DEBIAN_FRONTEND=noninteractive
purge() { apt-get purge -y -qq clocksync >/dev/null 2>&1 || true; }
trap purge EXIT
apt-get install -y -qq --no-install-recommends "$deb" >/dev/null || fail "apt cannot install $deb"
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
for suite in "$@"; do
    echo "== $(basename "$suite") against /usr/sbin/clocksync" >&2
    CLOCKSYNC_PROGRAM=/usr/sbin/clocksync \
        setpriv --inh-caps=-sys_time --bounding-set=-sys_time "$suite" >&2 ||
        fail "$(basename "$suite") fails against the installed program"
done

apt-get purge -y -qq clocksync >/dev/null || fail "apt cannot purge clocksync"
trap - EXIT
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
echo "installed, ran end to end, found by man, and purged without a trace"
