#!/bin/sh
# The Debian package as a user has it: apt installs it, the installed /usr/sbin/clocksync passes
# the end-to-end suites (each in a namespace of its own, without the right to set the clock), man
# finds its page (the Chinese one for a Chinese locale), and a purge leaves none of its files
# behind. The packages for the other architectures, which cannot be installed here, are held
# against it by their contents and fields.
#   installed_package.sh DEB END_TO_END_TEST_PROGRAM...
set -eu
. "$(dirname "$0")/lib.sh"
require_tools apt-get dpkg man setpriv
# man takes the page of the language that the locale of its messages names, once that locale exists.
locale -a | grep -qix 'zh_CN\.utf-\?8' ||
    cannot_run_here "no zh_CN.UTF-8 locale here (locales-all, which scripts/test.sh installs)"
deb=$(realpath "$1")
shift
sh "$(dirname "$0")/foreign_packages.sh" "$deb"
if dpkg-query -W -f='${Status}' clocksync 2>/dev/null | grep -q "install ok installed"; then
    fail "clocksync is installed already; this check installs and purges it itself"
fi

export DEBIAN_FRONTEND=noninteractive
# Another install under way on this machine is waited for, as the scripts do.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
purge() { apt_get purge -y -qq clocksync >/dev/null 2>&1 || true; }
trap purge EXIT
apt_get install -y -qq --no-install-recommends "$deb" >/dev/null || fail "apt cannot install $deb"
installed=$(dpkg-query -L clocksync)

[ "$(command -v clocksync)" = /usr/sbin/clocksync ] || fail "clocksync is not /usr/sbin/clocksync"
[ "$(man -w clocksync)" = /usr/share/man/man8/clocksync.8.gz ] || fail "man does not find the page"
in_chinese() { env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=zh_CN.UTF-8 "$@"; }
[ "$(in_chinese man -w clocksync)" = /usr/share/man/zh_CN/man8/clocksync.8.gz ] ||
    fail "man does not find the Chinese page for LANG=zh_CN.UTF-8"
in_chinese MANWIDTH=80 man clocksync 2>/dev/null | grep -qx '名称' ||
    fail "LANG=zh_CN.UTF-8 man clocksync does not show the Chinese page"
for suite in "$@"; do
    echo "== $(basename "$suite") against /usr/sbin/clocksync" >&2
    CLOCKSYNC_PROGRAM=/usr/sbin/clocksync \
        setpriv --inh-caps=-sys_time --bounding-set=-sys_time "$suite" >&2 ||
        fail "$(basename "$suite") fails against the installed program"
done

apt_get purge -y -qq clocksync >/dev/null || fail "apt cannot purge clocksync"
trap - EXIT
if dpkg-query -W -f='${Status}' clocksync 2>/dev/null | grep -q "installed"; then
    fail "clocksync is still installed after the purge"
fi
# Every file is gone; a folder stays only while another package owns it.
printf '%s\n' "$installed" | grep -vx '/\.' | while read -r path; do
    if [ -d "$path" ]; then
        dpkg-query -S "$path" >/dev/null 2>&1 || fail "the purge left $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "the purge left $path"
    fi
done
echo "installed, ran end to end, found by man, and purged without a trace"
